#pragma once
// WorkflowCheckpoint: the durable snapshot of one workflow run that checkpoint stores keep under its run
// id, with its pending events. Stores write it as MessagePack (to_msgpack) and read back every stored
// value with decode(): MessagePack first, JSON text when that fails. All four functions are pure and
// may be called from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/error.h"
#include "base/json/fwd.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "persist/persist_error.h"

namespace travik::json {
class RecordSpec;
}

namespace travik::persist {

// State and metadata: text keys to JSON values (boxed, so this header stays free of the JSON library).
using JsonMap = std::map<std::string, BoxedJson>;

// A queued event as a checkpoint keeps it: the type name and the payload (null allowed).
struct SerializedEvent {
  std::string event_type;
  BoxedJson data;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const SerializedEvent&, const SerializedEvent&);
};

struct WorkflowCheckpoint {
  std::string workflow_name;
  Uuid run_id;
  WideInstant timestamp{};
  JsonMap state;
  std::vector<SerializedEvent> pending_events;
  JsonMap metadata;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&);

  // The MessagePack map with field names. Fails with BinarySerialization when a value nests deeper
  // than from_msgpack reads ("depth limit exceeded"), or a string, list or map is longer than
  // MessagePack can state: such a checkpoint would be stored but never load again.
  [[nodiscard]] PersistResult<std::string> to_msgpack() const;

  // The MessagePack reader (map or positional array form). The error carries the reader's message.
  [[nodiscard]] static Result<WorkflowCheckpoint, std::string> from_msgpack(std::string_view bytes);
  // The JSON text reader; its errors carry " at line L column C".
  [[nodiscard]] static Result<WorkflowCheckpoint, json::JsonError> from_json(std::string_view bytes);
  // What every store applies to a stored value: from_msgpack, else from_json; when both fail, a
  // Serialization error with the JSON reader's error (the MessagePack one is dropped).
  [[nodiscard]] static PersistResult<WorkflowCheckpoint> decode(std::string_view bytes);
};

// What a checkpoint made from plain values takes, with the texts its callers show.
// The state or metadata map of a JSON object; anything else fails with "invalid type: {found}, expected a map",
// the value named as "unit" (null), "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence".
[[nodiscard]] Result<JsonMap, std::string> json_map_of(Json value);
// The timestamp given as text: now when empty, else RFC 3339 ("invalid timestamp (expected RFC-3339): ...").
[[nodiscard]] Result<WideInstant, std::string> timestamp_of(std::string_view text);

}  // namespace travik::persist
