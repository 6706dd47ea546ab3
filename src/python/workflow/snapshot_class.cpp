// WorkflowSnapshot: a read-only Python view of one engine snapshot record, read from and written back to the
// engine's own JSON and MessagePack forms. No other operation takes or returns one.
#include "base/debug_text.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/workflow/state_value.h"
#include "python/workflow/workflow_errors.h"
#include "workflow/snapshot.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace {

namespace core_workflow = travik::workflow;
namespace nb = nanobind;

// Lets Python inspect a snapshot and write it out again, with the engine's own codecs doing the
// parsing and encoding. The two static readers parse into a C++ record and wrap it; a failed read
// raises a workflow error and gives no object. Simple properties read the record directly, while
// the helpers for state, events and metadata build fresh containers on every call. Editing a
// returned dict or list therefore changes neither the snapshot nor what the to_ methods write.
struct PyWorkflowSnapshot {
  core_workflow::WorkflowSnapshot record;
};

constexpr const char* kSnapshotDoc =
    "Typed handle of a workflow snapshot.\n\n"
    "Capture a snapshot (the workflow side still hands it over as JSON) and feed that JSON into\n"
    "``WorkflowSnapshot.from_json(json)``:\n\n"
    "    snap = WorkflowSnapshot.from_json(await handler.snapshot())\n"
    "    snap.workflow_name, snap.run_id, snap.pending_events()\n\n"
    "The class also offers the MessagePack codec through ``to_msgpack`` and ``from_msgpack``.";

// Takes the result by value so that the record can be moved into the Python object instead of
// copied. raise_workflow_error must not return, because the record is dereferenced straight after
// the test.
nb::object snapshot_or_raise(Result<core_workflow::WorkflowSnapshot, core_workflow::WorkflowError> read) {
  if (!read) raise_workflow_error(read.error());
  return nb::cast(PyWorkflowSnapshot{std::move(*read)});
}

// nb::str decodes the text as UTF-8 into a new Python string, so the temporary result that the
// to_json lambdas pass in only has to last for this call.
nb::str text_or_raise(const Result<std::string, core_workflow::WorkflowError>& written) {
  if (!written) raise_workflow_error(written.error());
  return nb::str(written->data(), written->size());
}

// Wraps each value as a StateValue, not as plain Python data, which would lose its kind. The
// record is const, so every value is copied into its wrapper.
nb::dict context_state(const core_workflow::WorkflowSnapshot& s) {
  nb::dict out;
  for (const auto& [key, value] : s.context_state) {
    // The length is passed along with the pointer, so a key with an embedded NUL stays whole: a
    // three-character key with NUL in the middle does not end after its first character.
    out[nb::str(key.data(), key.size())] = make_state_value_object(value);
  }
  return out;
}

// Gives a dict of lists that keeps the stored order of the values. A type whose collection is
// empty still appears, with an empty list.
nb::dict collected_events(const core_workflow::WorkflowSnapshot& s) {
  nb::dict out;
  for (const auto& [type, values] : s.collected_events) {
    nb::list list;
    for (const auto& value : values) list.append(convert::json_to_py_with_refs(value));
    out[nb::str(type.data(), type.size())] = list;
  }
  return out;
}

// The list keeps the order of the record's pending events, and each event becomes a separate dict.
nb::list pending_events(const core_workflow::WorkflowSnapshot& s) {
  nb::list out;
  for (const auto& event : s.pending_events) {
    nb::dict item;
    item["event_type"] = nb::str(event.event_type.data(), event.event_type.size());
    item["data"] = convert::json_to_py_with_refs(event.data.get());
    // An event without a source step still gets the key, set to None, so callers can index it
    // without testing for it.
    item["source_step"] =
        event.source_step ? nb::object(nb::str(event.source_step->data(), event.source_step->size())) : nb::none();
    out.append(item);
  }
  return out;
}

// Values come out as plain Python data, unlike those of context_state, because a metadata entry is
// bare JSON with no kind tag.
nb::dict metadata(const core_workflow::WorkflowSnapshot& s) {
  nb::dict out;
  for (const auto& [key, value] : s.metadata)
    out[nb::str(key.data(), key.size())] = convert::json_to_py_with_refs(value);
  return out;
}

}  // namespace

// Scalars are attributes and the containers are methods, so Python writes snap.run_id but
// snap.metadata(). Moving an entry from one group to the other breaks existing callers.
void register_workflow_snapshot(nb::module_& m) {
  bridge::RecordClass<PyWorkflowSnapshot> cls(m, "WorkflowSnapshot", kSnapshotDoc);
  cls.def_static(
      "from_json",
      [](nb::handle json) {
        return snapshot_or_raise(core_workflow::WorkflowSnapshot::from_json(bridge::arg_str(json, "json")));
      },
      nb::arg("json").none(), nb::sig("def from_json(json)"), "Read a snapshot from its JSON text.");
  cls.def_static(
      "from_msgpack",
      [](nb::handle data) {
        // The named local keeps the buffer alive while from_msgpack reads it through a raw pointer
        // and length.
        auto bytes = bridge::arg_byte_vec(data, "data");
        return snapshot_or_raise(core_workflow::WorkflowSnapshot::from_msgpack(bytes.data(), bytes.size()));
      },
      nb::arg("data").none(), nb::sig("def from_msgpack(data)"), "Read a snapshot from its MessagePack bytes.");
  using S = core_workflow::WorkflowSnapshot;
  cls.getter(
         "version", [](const S& s) { return s.version; },
         "Snapshot format version.\n\nSee ``SNAPSHOT_VERSION`` in the engine for the version this build writes.")
      .getter(
          "workflow_name", [](const S& s) { return s.workflow_name; },
          "Symbolic name of the workflow that produced this snapshot.")
      .field<&S::run_id>("run_id", "Run identifier (UUID, as a string).")
      .getter(
          "timestamp", [](const S& s) { return format_rfc3339(s.timestamp, FractionStyle::kAuto, false); },
          "Wall-clock capture time as an ISO-8601 string.");
  cls.method("context_state", context_state,
             "The decoded state map, each value a typed ``StateValue``, so that JSON, raw-bytes and native-pickle\n"
             "entries can be told apart.")
      .method("collected_events", collected_events, "The fan-in collected events, keyed by event-type identifier.")
      .method("pending_events", pending_events,
              "The events still in the routing channel at snapshot time, each a dict with ``event_type``, ``data``\n"
              "and ``source_step``.")
      .method("metadata", metadata,
              "The free-form metadata: ``run_id``, ``workflow_name`` and the keys set through the context's\n"
              "metadata setter.")
      .method(
          "to_json", [](const S& s) { return text_or_raise(s.to_json()); }, "The snapshot as compact JSON.")
      .method(
          "to_json_pretty", [](const S& s) { return text_or_raise(s.to_json_pretty()); },
          "The snapshot as indented JSON, for reading snapshots by hand.")
      .method(
          "to_msgpack",
          [](const S& s) {
            // Checked here and not through text_or_raise, which would decode the data as UTF-8;
            // MessagePack is binary and has to become a bytes object.
            auto bytes = s.to_msgpack();
            if (!bytes) raise_workflow_error(bytes.error());
            return nb::bytes(bytes->data(), bytes->size());
          },
          "The snapshot as MessagePack: more compact than JSON, and without the per-byte cost that JSON puts\n"
          "on ``StateValue`` byte payloads.");
  // `refs` is the number of context-state entries of whatever kind. A snapshot with two pending
  // events and three state entries prints pending=2, refs=3.
  cls.repr([](const S& s) {
    return fmt::format("WorkflowSnapshot(workflow_name={}, run_id={}, version={}, pending={}, refs={})",
                       debug_quoted(s.workflow_name), s.run_id.to_string(), s.version, s.pending_events.size(),
                       s.context_state.size());
  });
}

}  // namespace travik::python::workflow
