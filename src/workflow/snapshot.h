#pragma once
// WorkflowSnapshot: one run captured as data (which workflow and run, when, the context state, the
// collected events, the events still to be routed, the metadata), with its JSON text forms and its
// MessagePack form. Snapshots are plain values; writing then reading gives an equal record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "workflow/workflow_error.h"

namespace travik::workflow {

inline constexpr std::uint32_t SNAPSHOT_VERSION = 1;

// One value of the context state: plain JSON, raw bytes, or bytes of a binding's own serializer.
struct StateValue {
  enum class Kind : std::uint8_t { Json, Bytes, Native };
  Kind kind = Kind::Json;
  BoxedJson json;                   // Json only
  std::vector<std::uint8_t> bytes;  // Bytes and Native

  static StateValue of_json(Json value);
  static StateValue of_bytes(std::vector<std::uint8_t> bytes);
  static StateValue of_native(std::vector<std::uint8_t> bytes);
  friend bool operator==(const StateValue&, const StateValue&) = default;
};

struct SerializedEvent {
  std::string event_type;
  BoxedJson data;
  std::optional<std::string> source_step;
  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

// The kind as bindings name it: "json", "bytes" or "native".
[[nodiscard]] std::string_view state_value_kind_name(StateValue::Kind kind);
// The kind as its variant is named in the tagged forms: "Json", "Bytes" or "Native".
[[nodiscard]] std::string_view state_value_variant_name(StateValue::Kind kind);
// A short text naming the variant without its payload: "StateValue.Json(...)", "StateValue.Bytes(len=3)".
[[nodiscard]] std::string state_value_debug_text(const StateValue& value);

// Reads one state value from its externally tagged JSON form ({"Json": v}, {"Bytes": [..]} or {"Native": [..]};
// a byte payload may also be a string, taken as its UTF-8 bytes). The error is the reader's description.
[[nodiscard]] Result<StateValue, std::string> state_value_from_json(const Json& value);
// The same form written: byte payloads as arrays of numbers.
[[nodiscard]] Json state_value_to_json(const StateValue& value);

using StateMap = std::unordered_map<std::string, StateValue>;
using CollectedEvents = std::unordered_map<std::string, std::vector<Json>>;
using MetadataMap = std::unordered_map<std::string, Json>;

struct WorkflowSnapshot {
  std::uint32_t version = SNAPSHOT_VERSION;
  std::string workflow_name;
  Uuid run_id;
  WideInstant timestamp{};
  StateMap context_state;
  CollectedEvents collected_events;
  std::vector<SerializedEvent> pending_events;
  MetadataMap metadata;

  [[nodiscard]] Result<std::string, WorkflowError> to_json() const;
  [[nodiscard]] Result<std::string, WorkflowError> to_json_pretty() const;
  [[nodiscard]] static Result<WorkflowSnapshot, WorkflowError> from_json(std::string_view text);
  [[nodiscard]] Result<std::vector<std::uint8_t>, WorkflowError> to_msgpack() const;
  [[nodiscard]] static Result<WorkflowSnapshot, WorkflowError> from_msgpack(const std::uint8_t* data, std::size_t size);

  friend bool operator==(const WorkflowSnapshot&, const WorkflowSnapshot&);
};

// Nesting limits of the two readers, counted as they count (the JSON reader: every object and array of the
// text; the MessagePack reader: every array and map but the one-entry map tagging a state value). The
// writers refuse a snapshot that the matching reader would refuse.
inline constexpr int kJsonMaxDepth = 127;
inline constexpr int kMsgpackMaxDepth = 1023;

}  // namespace travik::workflow
