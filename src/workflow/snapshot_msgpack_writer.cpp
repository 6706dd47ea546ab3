// Writing a snapshot as MessagePack: one pass into one buffer, every header in its shortest form.
#include <nlohmann/json.hpp>

#include <climits>

#include "workflow/snapshot_internal.h"
#include "base/msgpack/writer.h"

namespace travik::workflow {

namespace {
using Writer = travik::msgpack::Writer<std::vector<std::uint8_t>>;
}  // namespace

// Serializes a snapshot into one byte vector as a map of eight entries. Nesting depth is checked
// before anything is written, which is why the writer itself can run with its own limit at
// INT_MAX. The writer's failure is looked at once, after the last entry, so a failed write returns
// the error and the partly filled buffer is dropped.
Result<std::vector<std::uint8_t>, WorkflowError> WorkflowSnapshot::to_msgpack() const {
  if (snapshot_internal::deepest_level(*this, 0) > static_cast<std::size_t>(kMsgpackMaxDepth)) {
    return fail(
        WorkflowError::binary_serialization("depth limit exceeded: the snapshot nests deeper than its reader accepts"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(8);
  // Depth is checked above; a value of no JSON kind is written as nil.
  Writer w(out, {.max_depth = INT_MAX, .foreign_as_nil = true});
  // Must equal the number of top-level keys written below, from version to metadata; adding a key
  // means raising it, or the map's end is misread.
  w.map_header(8);
  w.str("version");
  w.unsigned_int(version);
  w.str("workflow_name");
  w.str(workflow_name);
  w.str("run_id");
  w.bin(run_id.bytes().data(), 16);
  w.str("timestamp");
  w.str(format_rfc3339(timestamp));
  w.str("context_state");
  w.map_header(context_state.size());
  for (const auto& [key, value] : context_state) {
    w.str(key);
    // Each state value is a one-entry map keyed by its kind, which is what tells Bytes from
    // Native, since both carry the same binary payload.
    w.map_header(1);
    switch (value.kind) {
      case StateValue::Kind::Json:
        w.str("Json");
        w.value(value.json.get(), 0);
        break;
      case StateValue::Kind::Bytes:
        w.str("Bytes");
        w.bin(value.bytes.data(), value.bytes.size());
        break;
      case StateValue::Kind::Native:
        w.str("Native");
        w.bin(value.bytes.data(), value.bytes.size());
        break;
    }
  }
  w.str("collected_events");
  w.map_header(collected_events.size());
  for (const auto& [key, list] : collected_events) {
    w.str(key);
    w.array_header(list.size());
    for (const auto& value : list) w.value(value, 0);
  }
  w.str("pending_events");
  w.array_header(pending_events.size());
  for (const auto& event : pending_events) {
    w.map_header(3);
    w.str("event_type");
    w.str(event.event_type);
    w.str("data");
    w.value(event.data.get(), 0);
    w.str("source_step");
    if (event.source_step) w.str(*event.source_step);
    else w.nil();
  }
  w.str("metadata");
  w.map_header(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.str(key);
    w.value(value, 0);
  }
  if (!w.failure().empty()) return fail(WorkflowError::binary_serialization(w.failure()));
  return out;
}

}  // namespace travik::workflow
