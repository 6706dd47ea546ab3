// The snapshot's value constructors, equality and nesting measure.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/json/error.h"
#include "workflow/snapshot_internal.h"

namespace travik::workflow {

// Supplies the value side of snapshots: tagged StateValue construction, kind names, equality,
// nesting depth and the wording for unexpected JSON. A StateValue is read through its kind, which
// tells whether json or bytes holds the payload; Bytes and Native share the bytes member.
// deepest_level adds the levels of the snapshot's own containers to what json_depth finds in each
// value, which lets a writer compare the total with a reader's limit before it produces output.
StateValue StateValue::of_json(Json value) {
  StateValue out;
  out.kind = Kind::Json;
  out.json = std::move(value);
  return out;
}

StateValue StateValue::of_bytes(std::vector<std::uint8_t> bytes) {
  StateValue out;
  out.kind = Kind::Bytes;
  out.bytes = std::move(bytes);
  return out;
}

StateValue StateValue::of_native(std::vector<std::uint8_t> bytes) {
  StateValue out;
  out.kind = Kind::Native;
  out.bytes = std::move(bytes);
  return out;
}

// The enumerator's value is the index, so the table must keep the enum's order and grow with it.
std::string_view state_value_kind_name(StateValue::Kind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"json", "bytes", "native"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view state_value_variant_name(StateValue::Kind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"Json", "Bytes", "Native"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Shows the size but not the content: three native bytes give "StateValue.Native(len=3)".
std::string state_value_debug_text(const StateValue& value) {
  std::string out = "StateValue.";
  out += state_value_variant_name(value.kind);
  if (value.kind == StateValue::Kind::Json) return out + "(...)";
  return out + "(len=" + std::to_string(value.bytes.size()) + ")";
}

// A field added to WorkflowSnapshot has to be added here too, or snapshots that differ only there
// compare equal.
bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  return a.version == b.version && a.workflow_name == b.workflow_name && a.run_id == b.run_id &&
         a.timestamp == b.timestamp && a.context_state == b.context_state && a.collected_events == b.collected_events &&
         a.pending_events == b.pending_events && a.metadata == b.metadata;
}

namespace snapshot_internal {

std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  // An explicit stack replaces recursion, so a very deep value cannot exhaust the call stack. For
  // [1, [2]] the root gives 1 and the inner array, pushed with depth 1, gives 2.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::size_t deepest_level(const WorkflowSnapshot& snapshot, std::size_t tag_levels) {
  std::size_t deepest = 1;  // the snapshot itself
  auto consider = [&](std::size_t above, const Json& value) { deepest = std::max(deepest, above + json_depth(value)); };
  if (!snapshot.context_state.empty()) deepest = std::max<std::size_t>(deepest, 2);
  for (const auto& [key, value] : snapshot.context_state) {
    // For {"a": [1]} with one tag level, 3 levels lie above the value and it has 2 of its own, so
    // 5 in total.
    if (value.kind == StateValue::Kind::Json) consider(2 + tag_levels, value.json.get());
    else deepest = std::max<std::size_t>(deepest, 2 + tag_levels + 1);
  }
  for (const auto& [key, list] : snapshot.collected_events) {
    // The snapshot, the map and the list make 3, counted even when the list is empty.
    deepest = std::max<std::size_t>(deepest, 3);
    for (const auto& value : list) consider(3, value);
  }
  for (const auto& event : snapshot.pending_events) {
    deepest = std::max<std::size_t>(deepest, 3);
    consider(3, event.data.get());
  }
  for (const auto& [key, value] : snapshot.metadata) consider(2, value);
  return deepest;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return json::found::null();
    case Json::value_t::boolean: return json::found::boolean(value.get<bool>());
    // Unsigned and signed integers are fetched separately so that values above the signed 64-bit
    // maximum keep their true number in the message.
    case Json::value_t::number_unsigned: return json::found::integer(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return json::found::integer(value.get<std::int64_t>());
    case Json::value_t::number_float: return json::found::floating(value.get<double>());
    case Json::value_t::string: return json::found::string(value.get_ref<const std::string&>());
    case Json::value_t::array: return json::found::sequence();
    case Json::value_t::object: return json::found::map();
    default: return "byte array";
  }
}

}  // namespace snapshot_internal
}  // namespace travik::workflow
