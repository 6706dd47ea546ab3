// The dict reader of workflow histories. The history and its entries are read member by member; a kind
// is first buffered into a plain JSON value (unknown members left out unread) and then read by the
// kinds' own field lists, so its messages are those of JSON reading.
#include "python/telemetry/history_reader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "base/json/record.h"
#include "base/time_text.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/convert/py_decoder.h"

namespace travik::python::telemetry {
namespace {

namespace nb = nanobind;
using travik::telemetry::HistoryEvent;
using travik::telemetry::HistoryEventKind;
using travik::telemetry::WorkflowHistory;

// Turns a Python mapping or dataclass instance into a WorkflowHistory, and a single Python value
// into JSON, handing failures back as text. Control goes down one level at a time: read_history
// splits the outer object into pairs with record_members, read_events walks the list, read_event
// splits each entry the same way, and read_kind decodes the innermost part. The first failure ends
// the whole read and its text travels up unchanged. Members may come in any order, and the checks
// for missing ones run only after the loop over the members has finished.
template <class T = void>
using Read = Result<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// Call this only while a Python error is pending. Building nb::python_error takes that error out
// of the interpreter, so its text is returned and the indicator is left clear.
std::unexpected<std::string> fail_python() { return fail(bridge::exception_text(nb::python_error())); }

// None gets a message of its own with the bare word, so a history whose events are None reports
// "unexpected type: 'None' is not an instance of 'Sequence'" without the word "object".
std::unexpected<std::string> fail_unexpected_type(nb::handle value, std::string_view expected) {
  if (value.is_none()) return fail(fmt::format("unexpected type: 'None' is not an instance of '{}'", expected));
  return fail(fmt::format("unexpected type: '{}' object is not an instance of '{}'", bridge::qualified_type_name(value),
                          expected));
}

// If the isinstance test itself raises, the error is reported as unraisable and the answer is
// false, so callers handle the value as one of the wrong type and no pending error leaks into
// their next Python call.
bool is_instance_of(nb::handle value, const char* abc_name) {
  static nb::object* abc = new nb::object(nb::module_::import_("collections.abc"));  // process lifetime
  int result = PyObject_IsInstance(value.ptr(), abc->attr(abc_name).ptr());
  if (result < 0) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  return result == 1;
}

// Gives an invalid object when the lookup fails for whatever reason, not only for a missing
// attribute. The error is cleared because record_members goes on to try the value as a mapping.
nb::object dataclass_fields(nb::handle value) {
  PyObject* fields = PyObject_GetAttrString(value.ptr(), "__dataclass_fields__");
  if (fields == nullptr) {
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(fields);
}

// The (key, value) pairs of a record: a dataclass instance's declared fields, or a mapping's items.
Read<std::vector<std::pair<nb::object, nb::object>>> record_members(nb::handle value) {
  std::vector<std::pair<nb::object, nb::object>> out;
  if (nb::object fields = dataclass_fields(value); fields.is_valid()) {
    // Values are taken from the instance's own dictionary under the declared field names, so
    // attributes added outside the declaration are ignored, and an instance without a __dict__
    // ends with the Python error text.
    nb::object instance_dict = nb::steal(PyObject_GetAttrString(value.ptr(), "__dict__"));
    if (!instance_dict.is_valid()) return fail_python();
    nb::object keys = nb::steal(PySequence_List(fields.ptr()));
    if (!keys.is_valid()) return fail_python();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.ptr()); ++k) {
      // PyList_GET_ITEM lends its reference. Borrowing it into an nb::object adds one of our own,
      // so the pair stays valid after the keys list is gone.
      nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), k));
      nb::object item = nb::steal(PyObject_GetItem(instance_dict.ptr(), key.ptr()));
      if (!item.is_valid()) return fail_python();
      out.emplace_back(std::move(key), std::move(item));
    }
    return out;
  }
  // The dict test comes first because it is a plain type check; other objects need the slower
  // lookup in collections.abc.
  if (!PyDict_Check(value.ptr()) && !is_instance_of(value, "Mapping")) return fail_unexpected_type(value, "Mapping");
  nb::object keys = nb::steal(PyMapping_Keys(value.ptr()));
  if (!keys.is_valid()) return fail_python();
  nb::object values = nb::steal(PyMapping_Values(value.ptr()));
  if (!values.is_valid()) return fail_python();
  const Py_ssize_t length = PyList_GET_SIZE(keys.ptr());
  // Both lengths bound the loop because a mapping that is not a dict may run its own code for keys
  // and values and give lists of different lengths. With 3 keys and 2 values, two pairs come out
  // and nothing is read past the end.
  for (Py_ssize_t k = 0; k < length && k < PyList_GET_SIZE(values.ptr()); ++k) {
    out.emplace_back(nb::borrow(PyList_GET_ITEM(keys.ptr(), k)), nb::borrow(PyList_GET_ITEM(values.ptr(), k)));
  }
  return out;
}

// The UTF-8 buffer belongs to the Python string, so it is copied here. Using the size keeps
// embedded zero characters, and a string with lone surrogates has no UTF-8 form and fails with
// Python's own text.
Read<std::string> text_of(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return fail_unexpected_type(value, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) return fail_python();
  return std::string(data, static_cast<std::size_t>(size));
}

Read<std::string> key_of(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return fail("dict keys must have type str");
  return text_of(key);
}

// --- Values -------------------------------------------------------------------------------------

enum class Bytes { refuse, as_text };

// The walk is convert's, with the texts this reader has always given: ints past 64 bits named by their width,
// member names by their type, a dataclass read by its fields first; outside "input", bytes holding UTF-8 read
// as text.
convert::PyJsonRules value_rules(Bytes bytes) {
  using WideInt = convert::PyJsonRules::WideInt;
  // One flag steers two rules: as_text also switches the wording for wide integers, so "input"
  // differs from a kind's other members in both respects.
  return {.wide_int = bytes == Bytes::as_text ? WideInt::named_width : WideInt::over_128_bits,
          .utf8_bytes_as_text = bytes == Bytes::as_text,
          .member_name_type_text = true,
          .dataclass_first = true};
}

// On failure out keeps its old value. The depth is where the value already sits: 0 for a value
// read on its own, 1 for a member inside a kind.
Read<> to_value(nb::handle value, Json& out, Bytes bytes, int depth) {
  auto converted = convert::py_data_to_json(value, value_rules(bytes), depth);
  if (!converted) return fail(converted.error().message());
  out = std::move(*converted);
  return {};
}

// --- Kinds --------------------------------------------------------------------------------------

// Every member name a kind reads; other members are skipped unread.
bool kind_member(std::string_view name) {
  // read_kind drops a name that is not listed here without an error, so a new member of a kind
  // must be added to this set as well as to the JSON field lists.
  static const std::set<std::string_view> names = {
      "type",         "input",  "event_type",    "source_step", "step_name",     "duration_ms",
      "output_type",  "error",  "provider",      "model",       "prompt_tokens", "completion_tokens",
      "total_tokens", "reason", "pending_count", "request_id",  "prompt",        "elapsed_ms"};
  return names.contains(name);
}

// Fills one buffered Json by one of three routes: scalars whole, sequences and sets whole, and
// records member by member. Values of the wrong shape are converted too, so that the JSON reader
// at the end words the refusal.
Read<HistoryEventKind> read_kind(nb::handle value) {
  PyObject* v = value.ptr();
  const char* expected = "internally tagged enum HistoryEventKind";
  Json buffered;
  const bool scalar = value.is_none() || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v);
  // bytes and bytearray also count as a collections.abc.Sequence, so they must be caught before
  // the sequence branch below. The str test in scalar is needed ahead of it for the same reason.
  if (PyBytes_Check(v) || PyByteArray_Check(v)) {
    return fail(fmt::format("invalid type: byte array, expected {}", expected));
  } else if (scalar) {
    // Read as its JSON value, so the message describes it the way JSON reading does.
    if (auto st = to_value(value, buffered, Bytes::refuse, 0); !st) return std::unexpected(std::move(st.error()));
  } else if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v) ||
             (!PyDict_Check(v) && is_instance_of(value, "Sequence"))) {
    if (auto st = to_value(value, buffered, Bytes::as_text, 0); !st) return std::unexpected(std::move(st.error()));
  } else {
    auto members = record_members(value);
    if (!members) return std::unexpected(std::move(members.error()));
    buffered = Json::object();
    for (auto& [key, item] : *members) {
      auto name = key_of(key);
      if (!name) return std::unexpected(std::move(name.error()));
      // The skip comes before the conversion, so an unknown member may hold a value that has no
      // JSON form without failing the read. Its key must still be a str.
      if (!kind_member(*name)) continue;
      Json member;
      // A step_name of b"load" is read as "load", while the same bytes under "input" are not taken
      // as text.
      const Bytes bytes = *name == "input" ? Bytes::refuse : Bytes::as_text;
      if (auto st = to_value(item, member, bytes, 1); !st) return std::unexpected(std::move(st.error()));
      buffered[*name] = std::move(member);
    }
  }
  auto kind = json::from_json_value<HistoryEventKind>(buffered);
  if (!kind) {
    // The Python source names None as Python readers do ("unit value"), where JSON text says "null".
    std::string message = kind.error().message();
    // The match covers only the start of the message: "invalid type: null, expected X" becomes
    // "invalid type: unit value, expected X", and a null mentioned later stays as it is.
    constexpr std::string_view kNull = "invalid type: null, ";
    if (message.starts_with(kNull)) message = "invalid type: unit value, " + message.substr(kNull.size());
    return fail(std::move(message));
  }
  return std::move(*kind);
}

// --- Records ------------------------------------------------------------------------------------

Read<std::uint64_t> read_sequence(nb::handle value) {
  // Accepts ints and objects with __index__, so True reads as 1, while 3.0 and "3" are refused
  // with Python's TypeError text.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) return fail_python();
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  // The error value is the largest 64-bit number, 18446744073709551615, which is also a valid
  // sequence. Only a pending Python error tells the two apart; negative and larger ints set one.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_python();
  return static_cast<std::uint64_t>(number);
}

Read<HistoryEvent> read_event(nb::handle value) {
  auto members = record_members(value);
  if (!members) return std::unexpected(std::move(members.error()));
  HistoryEvent event;
  // The flags tell a member that was never given from one whose value equals the default of a
  // fresh HistoryEvent, such as a sequence of 0.
  bool has_timestamp = false, has_sequence = false, has_kind = false;
  for (auto& [key, item] : *members) {
    auto name = key_of(key);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == "timestamp") {
      auto text = text_of(item);
      if (!text) return std::unexpected(std::move(text.error()));
      auto instant = parse_rfc3339_wide(*text);
      if (!instant) return fail(std::move(instant.error()));
      event.timestamp = *instant;
      has_timestamp = true;
    } else if (*name == "sequence") {
      auto number = read_sequence(item);
      if (!number) return std::unexpected(std::move(number.error()));
      event.sequence = *number;
      has_sequence = true;
    } else if (*name == "kind") {
      auto kind = read_kind(item);
      if (!kind) return std::unexpected(std::move(kind.error()));
      event.kind = std::move(*kind);
      has_kind = true;
    }
  }
  // Absences are reported in this fixed order, whatever the order of the input: an entry holding
  // only a sequence is told about `timestamp`, not `kind`.
  if (!has_timestamp) return fail("missing field `timestamp`");
  if (!has_sequence) return fail("missing field `sequence`");
  if (!has_kind) return fail("missing field `kind`");
  return event;
}

Read<std::vector<HistoryEvent>> read_events(nb::handle value) {
  PyObject* v = value.ptr();
  // Sets are let in although they are not a Sequence; their events then come in the set's
  // iteration order.
  if (!PyList_Check(v) && !PyTuple_Check(v) && !is_instance_of(value, "Sequence") && !PyAnySet_Check(v)) {
    return fail_unexpected_type(value, "Sequence");
  }
  // Copying into a list gives sets an index and keeps each item alive while read_event works on a
  // borrowed handle, even if Python code run along the way changes the source.
  nb::object items = nb::steal(PySequence_List(v));
  if (!items.is_valid()) return fail_python();
  std::vector<HistoryEvent> out;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
    auto event = read_event(PyList_GET_ITEM(items.ptr(), k));
    if (!event) return std::unexpected(std::move(event.error()));
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace

// The optionals separate an absent member from an empty one: an empty events list passes the
// checks at the end, a missing one does not. None is not treated as absent; text_of or read_events
// refuses it by type.
Result<WorkflowHistory, std::string> read_history(nb::handle data) {
  std::optional<Uuid> run_id;
  std::optional<std::string> workflow_name;
  std::optional<std::vector<HistoryEvent>> events;
  auto members = record_members(data);
  if (!members) return std::unexpected(std::move(members.error()));
  for (auto& [key, item] : *members) {
    auto name = key_of(key);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == "run_id") {
      auto text = text_of(item);
      if (!text) return std::unexpected(std::move(text.error()));
      auto parsed = Uuid::parse(*text);
      if (!parsed) return fail("UUID parsing failed: " + parsed.error());
      run_id = *parsed;
    } else if (*name == "workflow_name") {
      auto text = text_of(item);
      if (!text) return std::unexpected(std::move(text.error()));
      workflow_name = std::move(*text);
    } else if (*name == "events") {
      auto read = read_events(item);
      if (!read) return std::unexpected(std::move(read.error()));
      events = std::move(*read);
    }
  }
  if (!run_id) return fail("missing field `run_id`");
  if (!workflow_name) return fail("missing field `workflow_name`");
  if (!events) return fail("missing field `events`");
  return WorkflowHistory::from_read_events(*run_id, std::move(*workflow_name), std::move(*events));
}

// Applies the same conversion rules as read_kind does to a kind's "input" member, only starting at
// depth 0.
Result<Json, std::string> history_json_value(nb::handle value) {
  Json out;
  if (auto st = to_value(value, out, Bytes::refuse, 0); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace travik::python::telemetry
