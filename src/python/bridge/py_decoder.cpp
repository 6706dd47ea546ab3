// The json::Decoder over Python values and the readers' JSON rule.
#include "python/bridge/py_decoder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "python/bridge/exception_text.h"

namespace nb = nanobind;

namespace travik::python::bridge {
namespace {

using json::JsonError;
using json::Status;

Status fail(JsonError error) { return std::unexpected(std::move(error)); }
Status fail_text(std::string text) { return fail(json::custom(std::move(text))); }

// The pending Python exception as the reader's text; the error indicator is left clear.
Status fail_python() {
  // Call this only straight after a C API call that failed: there must be a pending exception to
  // fetch.
  nb::python_error error;  // fetches and clears the indicator
  return fail_text(exception_text(error));
}

// Never fails: when the name cannot be read, is not a str or has no UTF-8 form, the error is
// cleared and a fixed text stands in, so a message being built about one problem is not replaced
// by another.
std::string qualified_type_name(nb::handle value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  nb::object name = nb::steal(PyObject_GetAttrString(type, "__qualname__"));
  Py_ssize_t size = 0;
  const char* data = name.is_valid() && PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size)
                                                                     : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// "unexpected type: 'list' object is not an instance of 'Mapping'".
Status fail_mismatch(nb::handle value, std::string_view expected) {
  // None is named by its value, not its type, and without the word "object": None for a Mapping
  // gives "unexpected type: 'None' is not an instance of 'Mapping'".
  if (value.is_none()) return fail_text(fmt::format("unexpected type: 'None' is not an instance of '{}'", expected));
  return fail_text(
      fmt::format("unexpected type: '{}' object is not an instance of '{}'", qualified_type_name(value), expected));
}

Status fail_key_not_text() { return fail_text("dict keys must have type str"); }

// collections.abc classes, imported once and kept for the life of the process.
PyObject* abc_class(const char* name) {
  PyObject* module = PyImport_ImportModule("collections.abc");
  if (module == nullptr) return nullptr;
  PyObject* cls = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  return cls;
}

// isinstance against an abc class; an exception raised by the test is reported as unraisable and counts as
// "no".
bool is_instance_of_abc(nb::handle value, const char* name) {
  // Both classes are looked up on the first call, whichever name it asks for. Any name but
  // "Mapping" is tested as a Sequence.
  static PyObject* mapping = abc_class("Mapping");
  static PyObject* sequence = abc_class("Sequence");
  PyObject* cls = std::string_view(name) == "Mapping" ? mapping : sequence;
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  int result = PyObject_IsInstance(value.ptr(), cls);
  if (result < 0) {
    PyErr_WriteUnraisable(value.ptr());
    return false;
  }
  return result == 1;
}

// The dict test comes first because it is a plain flag check, while the abc test may run Python
// code.
bool is_mapping(nb::handle value) { return PyDict_Check(value.ptr()) || is_instance_of_abc(value, "Mapping"); }

// `__dataclass_fields__`, looked up without raising: a failing lookup counts as absent.
nb::object dataclass_fields(nb::handle value) {
  PyObject* fields = PyObject_GetAttrString(value.ptr(), "__dataclass_fields__");
  if (fields == nullptr) PyErr_Clear();
  return nb::steal(fields);
}

Status utf8_text(nb::handle text, std::string& out) {
  Py_ssize_t size = 0;
  // The size is taken along so that NUL characters inside the text survive the copy. A str with a
  // lone surrogate has no UTF-8 form and fails here with the interpreter's text.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) return fail_python();
  out.assign(data, static_cast<std::size_t>(size));
  return {};
}

// The keys and values of a record value, paired by index.
struct Pairs {
  nb::object keys;    // a list
  nb::object values;  // a list, or for a dataclass the instance's __dict__
  // Tells pair_at to look a value up by its key instead of by its index.
  bool dataclass = false;
  // For a mapping this is its own len(), not the length of the two lists. If they disagree, the
  // checked item access in pair_at fails rather than reading past the end.
  Py_ssize_t size = 0;
};

// Step 1 and 2 of the record rule: a dataclass instance, else a dict or Mapping.
Status open_pairs(nb::handle value, Pairs& out) {
  // The dataclass test goes first, so a dataclass that is also a dict or Mapping is read by its
  // fields and not by its items.
  if (nb::object fields = dataclass_fields(value); fields.is_valid()) {
    if (!PyDict_Check(fields.ptr())) return fail_mismatch(fields, "dict");
    nb::object dict = nb::steal(PyObject_GetAttrString(value.ptr(), "__dict__"));
    if (!dict.is_valid()) return fail_python();
    // A dataclass type, as opposed to an instance, also has __dataclass_fields__, but its __dict__
    // is a mappingproxy, so it is refused here.
    if (!PyDict_Check(dict.ptr())) return fail_mismatch(dict, "dict");
    // The declared fields set the keys and their order. Other attributes in __dict__ are not read,
    // and a declared field that is missing there fails later in pair_at with the KeyError's text.
    out.keys = nb::steal(PyDict_Keys(fields.ptr()));
    if (!out.keys.is_valid()) return fail_python();
    out.values = std::move(dict);
    out.dataclass = true;
    out.size = PyList_GET_SIZE(out.keys.ptr());
    return {};
  }
  if (!is_mapping(value)) return fail_mismatch(value, "Mapping");
  // Keys and values are copied into two lists, so later steps do not iterate over the live
  // mapping. Pairing by index relies on keys() and values() giving the same order.
  out.keys = nb::steal(PyMapping_Keys(value.ptr()));
  if (!out.keys.is_valid()) return fail_python();
  out.values = nb::steal(PyMapping_Values(value.ptr()));
  if (!out.values.is_valid()) return fail_python();
  out.size = PyMapping_Size(value.ptr());
  if (out.size < 0) return fail_python();
  return {};
}

// The i-th key (must be a str) and its value.
Status pair_at(const Pairs& pairs, Py_ssize_t index, nb::object& key, nb::object& value) {
  key = nb::steal(PySequence_GetItem(pairs.keys.ptr(), index));
  if (!key.is_valid()) return fail_python();
  if (!PyUnicode_Check(key.ptr())) return fail_key_not_text();
  // For a dataclass, values is the instance's __dict__, whose order need not match the fields, so
  // the key finds the value.
  value = nb::steal(pairs.dataclass ? PyObject_GetItem(pairs.values.ptr(), key.ptr())
                                    : PySequence_GetItem(pairs.values.ptr(), index));
  if (!value.is_valid()) return fail_python();
  return {};
}

// ---------------------------------------------------------------------------------------------
// The JSON rule

Status to_json(nb::handle value, Json& out, int depth);

// Depth counts the containers already open around this one, starting at 0, so exactly kMaxDepth
// nested levels pass and the next fails. This also ends the walk of a list that contains itself,
// which would otherwise recurse without end.
Status enter(int depth) {
  if (depth >= json::kMaxDepth) return fail(JsonError(JsonError::Kind::syntax, "recursion limit exceeded"));
  return {};
}

Status sequence_to_json(nb::handle sequence, Json& out, int depth) {
  if (auto st = enter(depth); !st) return st;
  // The length is read once. If Python code run by a nested conversion shrinks the sequence, the
  // item access below fails with an IndexError text; items added meanwhile are not read.
  Py_ssize_t size = PySequence_Size(sequence.ptr());
  if (size < 0) return fail_python();
  out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(sequence.ptr(), i));
    if (!item.is_valid()) return fail_python();
    // The slot is added first and filled in place, which saves moving a nested tree. Nothing else
    // is appended while the recursion holds the reference to it. On failure `out` is left partly
    // filled.
    items.emplace_back();
    if (auto st = to_json(item, items.back(), depth + 1); !st) return st;
  }
  return {};
}

Status pairs_to_json(const Pairs& pairs, Json& out, int depth) {
  if (auto st = enter(depth); !st) return st;
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for (Py_ssize_t i = 0; i < pairs.size; ++i) {
    nb::object key, value;
    if (auto st = pair_at(pairs, i, key, value); !st) return st;
    std::string name;
    if (auto st = utf8_text(key, name); !st) return st;
    // Built apart and inserted only once complete, so a member that fails never appears in the
    // object.
    Json member;
    if (auto st = to_json(value, member, depth + 1); !st) return st;
    members.insert_or_assign(std::move(name), std::move(member));  // a later equal key wins
  }
  return {};
}

// Takes -2**63 up to 2**64 - 1. For example, 5 is stored unsigned and -5 signed; 2**63 overflows
// the signed read and succeeds in the unsigned one; 2**64 fails both; -2**63 - 1 overflows
// downwards and goes straight to the error.
Status int_to_json(nb::handle value, Json& out) {
  int overflow = 0;
  long long signed_value = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is both a real value and the error mark, so only a pending exception tells them apart. An
  // overflow sets the flag, not an exception.
  if (signed_value == -1 && PyErr_Occurred()) return fail_python();
  if (overflow == 0) {
    out = signed_value >= 0 ? Json(static_cast<std::uint64_t>(signed_value)) : Json(static_cast<std::int64_t>(signed_value));
    return {};
  }
  if (overflow > 0) {
    unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = Json(static_cast<std::uint64_t>(unsigned_value));
      return {};
    }
    // The OverflowError is replaced by the text below, so it must not stay pending in the
    // interpreter.
    PyErr_Clear();
  }
  return fail_text("JSON number out of range");
}

// The order of the tests matters. bool is a subclass of int, so True would otherwise become 1.
// str, bytes and bytearray are Sequences too, so they must be handled before the abc test, or a
// str would turn into an array of characters.
Status to_json(nb::handle value, Json& out, int depth) {
  PyObject* object = value.ptr();
  if (object == Py_None) {
    out = nullptr;
  } else if (PyBool_Check(object)) {
    out = object == Py_True;
  } else if (PyLong_Check(object)) {
    return int_to_json(value, out);
  } else if (PyList_Check(object) || PyTuple_Check(object)) {
    return sequence_to_json(value, out, depth);
  } else if (PyDict_Check(object)) {
    Pairs pairs;
    if (auto st = open_pairs(value, pairs); !st) return st;
    return pairs_to_json(pairs, out, depth);
  } else if (PyUnicode_Check(object)) {
    std::string text;
    if (auto st = utf8_text(value, text); !st) return st;
    out = std::move(text);
  } else if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    return fail(json::invalid_type("byte array", "any valid JSON value"));
  } else if (PyFloat_Check(object)) {
    double number = PyFloat_AS_DOUBLE(object);
    // JSON has no NaN or infinity, so they become null.
    out = std::isfinite(number) ? Json(number) : Json(nullptr);
  } else if (PyAnySet_Check(object)) {
    // A set cannot be indexed, so it is copied to a list first; the array follows the set's
    // iteration order.
    nb::object items = nb::steal(PySequence_List(object));
    if (!items.is_valid()) return fail_python();
    return sequence_to_json(items, out, depth);
  } else if (is_instance_of_abc(value, "Sequence")) {
    // Reached by sequences other than list and tuple: range(3) becomes [0, 1, 2].
    return sequence_to_json(value, out, depth);
  } else if (is_mapping(value) || dataclass_fields(value).is_valid()) {
    Pairs pairs;
    if (auto st = open_pairs(value, pairs); !st) return st;
    return pairs_to_json(pairs, out, depth);
  } else {
    return fail_text("unsupported type " + qualified_type_name(value));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The decoder

// A mapping set aside as JSON for tagged and untagged reads.
class JsonCaptured final : public json::Captured {
 public:
  explicit JsonCaptured(Json value) : value_(std::move(value)) {}
  // Every call starts a new decoder over the same value, so one capture can be read more than
  // once.
  std::unique_ptr<json::Decoder> open() const override { return json::make_value_decoder(value_); }

 private:
  Json value_;
};

// What a value met in the reader's messages is: the JSON reader's words for the JSON kinds.
std::string describe(nb::handle value) {
  PyObject* object = value.ptr();
  if (object == Py_None) return json::found::null();
  if (PyBool_Check(object)) return json::found::boolean(object == Py_True);
  if (PyFloat_Check(object)) return json::found::floating(PyFloat_AS_DOUBLE(object));
  if (PyLong_Check(object)) {
    // Going through int_to_json picks the overload by sign: 7 is reported as unsigned, -7 as
    // signed. An int outside the 64-bit ranges is reported as plain "integer", without its value.
    Json number;
    if (int_to_json(value, number)) {
      return number.is_number_unsigned() ? json::found::integer(number.get<std::uint64_t>())
                                         : json::found::integer(number.get<std::int64_t>());
    }
    PyErr_Clear();
    return "integer";
  }
  if (PyUnicode_Check(object)) {
    std::string text;
    if (utf8_text(value, text)) return json::found::string(text);
    return "string";
  }
  if (PyList_Check(object) || PyTuple_Check(object)) return json::found::sequence();
  if (PyDict_Check(object)) return json::found::map();
  return qualified_type_name(value);
}

// Walks a Python value as its caller asks for it. pending_ is the value the next read consumes. A
// begin call takes it and pushes a frame, next_key or next_element puts a child into pending_, and
// the matching end call pops the frame. A begin that fails pushes no frame, so an end call belongs
// only to a begin that succeeded. The interpreter lock must be held for every call and for
// destruction, since the members own Python references.
class PyDecoder final : public json::Decoder {
 public:
  explicit PyDecoder(nb::handle value) : pending_(nb::borrow(value)) {}

  Status read_bool(bool& out) override {
    nb::object v = take();
    // Python truthiness, not a type check: 1, "no" and [0] read as true, while 0, "" and None read
    // as false. Only a failing test is an error.
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) return fail_python();
    out = truth == 1;
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view, std::uint64_t& out) override {
    // Takes ints and objects with __index__. A float is refused even when whole, as 3.0, and True
    // reads as 1.
    nb::object index = nb::steal(PyNumber_Index(take().ptr()));
    if (!index.is_valid()) return fail_python();
    // The full range does not fit a signed long long, so it needs its own conversion; a negative
    // value fails there.
    if (max == std::numeric_limits<std::uint64_t>::max()) {
      // The interpreter's own unsigned conversion and its OverflowError texts.
      unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_python();
      out = value;
      return {};
    }
    long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) return fail_python();
    // The sign is tested before the cast, which would turn a negative value into a huge one. With
    // max 255, 255 passes while 256 and -1 fail here; 2**63 has already failed in the conversion
    // above.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) return fail_out_of_range();
    out = static_cast<std::uint64_t>(value);
    return {};
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view, std::int64_t& out) override {
    nb::object index = nb::steal(PyNumber_Index(take().ptr()));
    if (!index.is_valid()) return fail_python();
    long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) return fail_python();
    if (value < min || value > max) return fail_out_of_range();
    out = value;
    return {};
  }

  Status read_float(std::string_view, double& out) override {
    nb::object v = take();
    // An exact float needs no conversion and no error check. NaN and infinity pass through
    // unchanged, unlike in to_json, which makes them null.
    if (PyFloat_CheckExact(v.ptr())) {
      out = PyFloat_AS_DOUBLE(v.ptr());
      return {};
    }
    double value = PyFloat_AsDouble(v.ptr());  // __float__, else __index__
    if (value == -1.0 && PyErr_Occurred()) return fail_python();
    out = value;
    return {};
  }

  Status read_string(std::string_view, std::string& out) override {
    nb::object v = take();
    if (!PyUnicode_Check(v.ptr())) return fail_mismatch(v, "str");
    return utf8_text(v, out);
  }

  Status read_unit(std::string_view) override {
    // Any value is accepted, not just None.
    take();
    return {};
  }

  // The open frames count as depth, so a value read inside three containers starts at depth 3 and
  // shares one limit with them.
  Status read_value(Json& out) override { return to_json(take(), out, static_cast<int>(frames_.size())); }

  Status skip() override {
    // The value is dropped unseen, so a skipped field may hold something no other read would
    // accept.
    take();
    return {};
  }

  Status next_is_null(bool& is_null) override {
    // Only a null is consumed. Any other value stays pending for the read that follows.
    is_null = pending_.is_none();
    if (is_null) take();
    return {};
  }

  Status fail_invalid_type(std::string_view expectation) override {
    return fail(json::invalid_type(describe(take()), expectation));
  }

  Status begin_struct(std::string_view expectation, json::Form& form) override {
    form = json::Form::object;  // records come from mappings only: no array form
    return begin_map(expectation);
  }

  Status begin_map(std::string_view) override {
    nb::object v = take();
    // Checked before the mapping is opened, so one nested too deeply is refused without copying
    // its keys and values.
    if (auto st = enter(static_cast<int>(frames_.size())); !st) return st;
    Frame frame;
    if (auto st = open_pairs(v, frame.pairs); !st) return st;
    frame.size = frame.pairs.size;
    frames_.push_back(std::move(frame));
    return {};
  }

  Status begin_seq(std::string_view) override {
    nb::object v = take();
    if (auto st = enter(static_cast<int>(frames_.size())); !st) return st;
    Frame frame;
    frame.is_seq = true;
    // A str or bytes object passes the abc test as well and is walked item by item: "ab" gives "a"
    // and then "b".
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || is_instance_of_abc(v, "Sequence")) {
      frame.sequence = std::move(v);
    } else if (PyAnySet_Check(v.ptr())) {
      frame.sequence = nb::steal(PySequence_List(v.ptr()));
      if (!frame.sequence.is_valid()) return fail_python();
    } else {
      return fail_mismatch(v, "Sequence");
    }
    frame.size = PySequence_Size(frame.sequence.ptr());
    if (frame.size < 0) return fail_python();
    frames_.push_back(std::move(frame));
    return {};
  }

  Status next_key(std::string_view& key, bool& has) override {
    Frame& frame = frames_.back();
    has = frame.index < frame.size;
    if (!has) return {};
    nb::object key_object, value;
    if (auto st = pair_at(frame.pairs, frame.index, key_object, value); !st) return st;
    // The text is copied into the frame because key_object, which owns the UTF-8 buffer, is
    // released on return.
    if (auto st = utf8_text(key_object, frame.key); !st) return st;
    ++frame.index;
    pending_ = std::move(value);
    key = frame.key;
    return {};
  }

  Status next_element(bool& has) override {
    Frame& frame = frames_.back();
    has = frame.index < frame.size;
    if (!has) return {};
    pending_ = nb::steal(PySequence_GetItem(frame.sequence.ptr(), frame.index));
    if (!pending_.is_valid()) return fail_python();
    ++frame.index;
    return {};
  }

  Status end_map(Status inside) override {
    // The frame goes whether or not the reading inside succeeded, and the caller's outcome is
    // passed on unchanged. Entries left unread are not an error.
    frames_.pop_back();
    return inside;
  }
  Status end_seq(Status inside) override { return end_map(std::move(inside)); }

  // Externally tagged: "name" or {"name": payload}.
  Status begin_enum(json::NameList names, std::size_t& index, bool& has_payload) override {
    nb::object v = take();
    // A bare str is its own variant name. With names "read" and "write", "write" gives index 1
    // without a payload, and {"write": 5} gives index 1 with 5 pending.
    nb::object name_object = v;
    has_payload = false;
    if (PyDict_Check(v.ptr())) {
      if (PyDict_Size(v.ptr()) != 1) return fail_text("expected tagged enum dict to have exactly 1 key");
      PyObject* key = nullptr;
      PyObject* payload = nullptr;
      Py_ssize_t position = 0;
      // The dict has one entry, so a single step fills both pointers. They are borrowed from the
      // dict, hence the own references taken below before `v` lets go of it.
      PyDict_Next(v.ptr(), &position, &key, &payload);
      name_object = nb::borrow(key);
      pending_ = nb::borrow(payload);
      has_payload = true;
    } else if (!PyUnicode_Check(v.ptr())) {
      return fail_text("expected either a str or dict for enum");
    }
    // Only a dict's key can fail here; a bare value was tested above.
    if (!PyUnicode_Check(name_object.ptr())) return fail_mismatch(name_object, "str");
    std::string name;
    if (auto st = utf8_text(name_object, name); !st) return st;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        index = k;
        // The payload is read by the caller; a frame keeps end_enum symmetric.
        frames_.push_back(Frame{});
        return {};
      }
    }
    return fail(json::unknown_variant(name, names.data(), names.size()));
  }

  Status end_enum(Status inside) override {
    // Removes the empty frame begin_enum pushed. While it was open it counted as one level of
    // depth for the payload.
    frames_.pop_back();
    return inside;
  }

  // The mapping becomes JSON first, and the tag and fields are read from that.
  Status read_tagged(std::string_view tag, json::NameList names, std::string_view expectation, std::size_t& index,
                     std::unique_ptr<Decoder>& body) override {
    nb::object v = take();
    if (!is_mapping(v) && !dataclass_fields(v).is_valid()) return fail_mismatch(v, "Mapping");
    // Kept in the decoder rather than in a local, because `body` is read after this call returns.
    // This decoder must therefore outlive the bodies it hands out.
    Json& value = stash_.emplace_back();
    if (auto st = to_json(v, value, static_cast<int>(frames_.size())); !st) return st;
    auto decoder = json::make_value_decoder(value);
    // From here on the JSON rule applies to the whole record: a NaN field reads as null and a set
    // as an array.
    return decoder->read_tagged(tag, names, expectation, index, body);
  }

  Status capture(std::unique_ptr<json::Captured>& out) override {
    Json value;
    // Converted at once, so later changes to the Python object do not show in the capture.
    if (auto st = to_json(take(), value, static_cast<int>(frames_.size())); !st) return st;
    out = std::make_unique<JsonCaptured>(std::move(value));
    return {};
  }

  Status finish() override { return {}; }

 private:
  // A map fills pairs, a list fills sequence, and an enum leaves both empty. size is fixed when
  // the frame is opened, and index is the next entry to hand out.
  struct Frame {
    bool is_seq = false;
    Pairs pairs;            // a record or map
    nb::object sequence;    // a list value
    Py_ssize_t index = 0;
    Py_ssize_t size = 0;
    std::string key;        // the current key's text, valid until the next key
  };

  static Status fail_out_of_range() { return fail_text("OverflowError: out of range integral type conversion attempted"); }

  nb::object take() {
    nb::object v = std::move(pending_);
    // Moving out leaves a null object, which the C API calls cannot take. With None put back, a
    // second read without a next call in between sees None.
    pending_ = nb::none();
    return v;
  }

  nb::object pending_;
  // Its size is also the current depth, passed to enter and to_json.
  std::vector<Frame> frames_;
  std::deque<Json> stash_;  // JSON copies read by tagged bodies; stable addresses for their decoders
};

}  // namespace

// The decoder takes its own reference, so the caller may drop `value` while reading goes on.
std::unique_ptr<json::Decoder> make_py_decoder(nb::handle value) { return std::make_unique<PyDecoder>(value); }

Result<Json, json::JsonError> py_value_to_json(nb::handle value) {
  Json out;
  // On failure the partly built value is discarded and only the error is returned.
  if (auto st = to_json(value, out, 0); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace travik::python::bridge
