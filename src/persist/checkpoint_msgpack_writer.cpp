// WorkflowCheckpoint::to_msgpack: one pass into one growing buffer.

#include <nlohmann/json.hpp>

#include <new>

#include "base/msgpack/format.h"
#include "base/msgpack/writer.h"
#include "persist/checkpoint.h"
#include "persist/msgpack_format.h"

namespace travik::persist {
namespace {

using Writer = travik::msgpack::Writer<std::string>;

// The depth argument is the level of this map itself, so its values sit one deeper. Entries come
// in key order from std::map, so equal maps are written in the same order.
bool json_map(Writer& w, const JsonMap& entries, int depth) {
  if (!w.map_header(entries.size())) return false;
  for (const auto& [key, item] : entries) {
    if (!w.str(key) || !w.value(item.get(), depth + 1)) return false;
  }
  return true;
}

bool write_checkpoint(Writer& w, const WorkflowCheckpoint& c) {
  // A fixmap carries its count in the marker byte: 0x80 + 6 gives 0x86. The count must match the
  // number of fields written below.
  w.byte(travik::msgpack::kFixMap + 6);
  if (!w.str("workflow_name") || !w.str(c.workflow_name)) return false;
  if (!w.str("run_id") || !w.bin(c.run_id.bytes().data(), 16)) return false;
  if (!w.str("timestamp") || !w.str(format_rfc3339(c.timestamp))) return false;
  if (!w.str("state") || !json_map(w, c.state, 2)) return false;
  if (!w.str("pending_events") || !w.array_header(c.pending_events.size())) return false;
  for (const auto& event : c.pending_events) {
    w.byte(travik::msgpack::kFixMap + 2);
    if (!w.str("event_type") || !w.str(event.event_type)) return false;
    // Level 4: the checkpoint map is 1, the event array 2, the event map 3 and the payload 4.
    if (!w.str("data") || !w.value(event.data.get(), 4)) return false;
  }
  return w.str("metadata") && json_map(w, c.metadata, 2);
}

}  // namespace

PersistResult<std::string> WorkflowCheckpoint::to_msgpack() const {
  try {
    std::string out;
    // The limit is the reader's own kMaxDepth, so nesting the reader would refuse fails here,
    // before it is stored.
    Writer w(out, {.max_depth = msgpack::kMaxDepth, .foreign_as_nil = false});
    if (!write_checkpoint(w, *this)) return std::unexpected(PersistError::binary_serialization(w.failure()));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistError::binary_serialization("out of memory"));
  } catch (const std::length_error&) {
    // A string asked to grow beyond its maximum size throws length_error, which is reported like
    // exhausted memory.
    return std::unexpected(PersistError::binary_serialization("out of memory"));
  }
}

}  // namespace travik::persist
