// WorkflowCheckpoint and PersistedEvent: checkpoints built from plain Python values, checked and
// converted once at construction; every getter converts back into new Python values.

#include "python/bridge/errors.h"
#include "python/persist/checkpoint_records.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"

namespace travik::python::persist {
namespace {

namespace nb = nanobind;
using travik::persist::JsonMap;
using travik::persist::SerializedEvent;
using travik::persist::WorkflowCheckpoint;

// None: an empty map; otherwise a value whose JSON form is an object.
JsonMap map_argument(nb::handle value, const char* what) {
  if (value.is_none()) return {};
  // The value is converted first and only the resulting JSON is checked for being an object. A
  // list therefore gets through the conversion and is refused by json_map_of, which raises
  // ValueError here.
  auto map = travik::persist::json_map_of(convert::py_to_json_with_refs(value));
  if (!map) bridge::raise_value_error(fmt::format("{} must be a dict[str, Any]: {}", what, map.error()));
  return std::move(*map);
}

std::vector<SerializedEvent> events_argument(nb::handle value) {
  // Entries are gathered in their original order, and the first bad one raises, so a caller gets
  // either the full list or an exception. A list with one PersistedEvent and one dict
  // {"event_type": "x"} gives two records, the second with the default data.
  std::vector<SerializedEvent> out;
  if (value.is_none()) return out;
  for (const nb::object& item : bridge::arg_sequence_items(value, "pending_events")) {
    if (nb::isinstance<PyPersistedEvent>(item)) {
      // The record is copied out of the Python object, so the checkpoint does not depend on that
      // PersistedEvent staying alive.
      out.push_back(nb::inst_ptr<PyPersistedEvent>(item)->record);
      continue;
    }
    if (!PyDict_Check(item.ptr())) bridge::raise_type_error("pending_events entries must be PersistedEvent or dict");
    // A null result means that the key is absent. A key that is present with the value None is not
    // null here; it goes on to arg_str and is judged as a wrong value, not as a missing one. Keys
    // other than event_type and data are ignored.
    PyObject* type = PyDict_GetItemString(item.ptr(), "event_type");  // borrowed
    if (type == nullptr) bridge::raise_type_error("each pending_events entry must have 'event_type'");
    SerializedEvent event;
    event.event_type = bridge::arg_str(type, "event_type");
    // Without a data key the event keeps the data of a default-constructed SerializedEvent. A data
    // key holding None is converted like any other value.
    if (PyObject* data = PyDict_GetItemString(item.ptr(), "data")) {
      event.data = convert::py_to_boxed_json_with_refs(data);
    }
    // The event is moved in only after both keys have been read, so an entry whose conversion
    // raises is never added.
    out.push_back(std::move(event));
  }
  return out;
}

// A str or non-sequence as pending_events is an argument error, raised before any value is read.
nb::handle events_shape(nb::handle value, const char* argument) {
  // The fetched items are thrown away, since this stage settles only the shape. events_argument
  // fetches them again later, so it must be given the same handle, which is why the value is
  // returned unchanged.
  if (!value.is_none()) (void)bridge::arg_sequence_items(value, argument);
  return value;
}

// An empty text is not a fault: it asks for a new random id, so each checkpoint built that way
// gets its own. Any other text must parse, or ValueError is raised.
Uuid run_id_or_new(const std::string& text) { return text.empty() ? Uuid::new_v4() : parse_run_id(text); }

// Empty text has no special case here, unlike in run_id_or_new. It goes to timestamp_of like any
// other text, and whatever that function refuses becomes ValueError with its own message.
WideInstant timestamp_arg(const std::string& text) {
  auto time = travik::persist::timestamp_of(text);
  if (!time) bridge::raise_value_error(time.error());
  return *time;
}

// Builds a new dict on each call, so editing what `state` or `metadata` returns does not change
// the checkpoint. A caller must build a new WorkflowCheckpoint to change them. Keys are made from
// pointer and length, so a zero byte inside a key does not cut it short.
nb::dict map_to_py(const JsonMap& map) {
  nb::dict out;
  for (const auto& [key, value] : map)
    out[nb::str(key.data(), key.size())] = convert::json_to_py_with_refs(value.get());
  return out;
}

// Used by both the timestamp getter and the repr, so the two show the same text for one
// checkpoint. The text is formatted from the parsed instant and may differ from what the caller
// passed.
std::string timestamp_text(WideInstant time) { return format_rfc3339(time, FractionStyle::kAuto, false); }

const char* const kCheckpointDoc =
    "WorkflowCheckpoint(workflow_name, run_id=..., timestamp=..., state=None, pending_events=None, metadata=None)\n"
    "--\n\n"
    "A snapshot of one workflow run at a point in time, kept by a checkpoint store.\n\n"
    "``run_id`` defaults to a new random UUID and ``timestamp`` (RFC 3339) to the current time; ``state`` and\n"
    "``metadata`` are dicts of JSON-compatible values; ``pending_events`` holds PersistedEvent objects or\n"
    "dicts with ``event_type`` and optional ``data``.";

const char* const kEventDoc =
    "PersistedEvent(event_type, data=None)\n--\n\n"
    "One queued event captured in a checkpoint: its type and its data.";

void register_event(nb::module_& m) {
  bridge::RecordClass<PyPersistedEvent> cls(m, "PersistedEvent", kEventDoc);
  // The members and the nb::arg entries pair by position. Only data has a default, so event_type
  // must be given.
  cls.init<&SerializedEvent::event_type, &SerializedEvent::data>(nb::arg("event_type").none(),
                                                                 nb::arg("data").none() = nb::none());
  cls.field<&SerializedEvent::event_type>("event_type",
                                          "The event type identifier (for example \"travik::StartEvent\").")
      .getter(
          "data", [](const SerializedEvent& e) { return convert::json_to_py_with_refs(e.data.get()); },
          "The event data as a Python value (decoded from JSON).")
      .repr([](const SerializedEvent& e) {
        // The data is left out of the repr, so two events that differ only in data print alike.
        return fmt::format("PersistedEvent(event_type={})", debug_quoted(e.event_type));
      });
}

void register_checkpoint(nb::module_& m) {
  // The six initialisers below match the six nb::arg entries by position. The stages also fix
  // which error wins: with both a malformed timestamp and an unconvertible state, the timestamp is
  // reported, because state is wrapped in Later.
  bridge::RecordClass<PyWorkflowCheckpoint> cls(m, "WorkflowCheckpoint", kCheckpointDoc);
  using R = WorkflowCheckpoint;
  using bridge::Converted, bridge::Later, bridge::Staged;
  // The texts and the shape of pending_events are checked in order; their values are read after the others'.
  cls.init<&R::workflow_name, Staged<&R::run_id, &bridge::arg_str, &run_id_or_new>{},
           Staged<&R::timestamp, &bridge::arg_str, &timestamp_arg>{}, Later<Converted<&R::state, &map_argument>{}>{},
           Staged<&R::pending_events, &events_shape, &events_argument>{},
           Later<Converted<&R::metadata, &map_argument>{}>{}>(
      nb::arg("workflow_name").none(), nb::arg("run_id").none() = "", nb::arg("timestamp").none() = "",
      nb::arg("state").none() = nb::none(), nb::arg("pending_events").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.field<&R::workflow_name>("workflow_name", "The name of the workflow that produced this checkpoint.")
      .getter(
          "run_id", [](const R& r) { return r.run_id.to_string(); }, "The unique run id, formatted as a UUID string.")
      .getter(
          "timestamp", [](const R& r) { return timestamp_text(r.timestamp); },
          "The checkpoint timestamp as an RFC-3339 string.")
      .getter(
          "state", [](const R& r) { return map_to_py(r.state); }, "The state map (key -> JSON-decoded Python value).")
      .field<&R::pending_events>("pending_events", "The list of pending events captured at checkpoint time.")
      .getter(
          "metadata", [](const R& r) { return map_to_py(r.metadata); },
          "The metadata map (key -> JSON-decoded Python value).")
      .repr([](const R& r) {
        // Only the name, id and time are shown. State, pending events and metadata are left out,
        // which keeps the repr short however large the checkpoint is.
        return fmt::format("WorkflowCheckpoint(workflow_name={}, run_id={}, timestamp={})",
                           debug_quoted(r.workflow_name), debug_quoted(r.run_id.to_string()),
                           debug_quoted(timestamp_text(r.timestamp)));
      });
}

}  // namespace

// Also used by the load and delete methods of the built-in stores, so a malformed id gives the
// same ValueError there as in the WorkflowCheckpoint constructor.
Uuid parse_run_id(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) bridge::raise_value_error("invalid run_id UUID: " + id.error());
  return *id;
}

void register_checkpoint_records(nb::module_& m) {
  register_event(m);
  register_checkpoint(m);
}

}  // namespace travik::python::persist
