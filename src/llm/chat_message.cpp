/*
 * Maps roles to and from their wire names, declares the JSON fields of a message and gives callers
 * one view of a tool result, whichever of its two forms the message holds.
 */
#include "llm/chat_message.h"

#include <nlohmann/json.hpp>

namespace travik::llm {

// The enum value is the index into kRoleNames, with no range check, so role must be one of the
// four enumerators.
std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<Role> role_from_name(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kRoleNames); ++k) {
    if (kRoleNames[k] == name) return static_cast<Role>(k);
  }
  return std::nullopt;
}

std::optional<ToolResultView> ChatMessage::tool_result_view() const {
  if (role != Role::Tool) return std::nullopt;
  if (tool_result) {
    return ToolResultView{tool_result->data, tool_result->llm_override ? &*tool_result->llm_override : nullptr};
  }
  // The text is wrapped as a JSON string, not parsed: content {"a":1} yields a string of seven
  // characters, not an object.
  return ToolResultView{Json(content.text_content().value_or(std::string())), nullptr};
}

const json::RecordSpec& ChatMessage::json_spec() {
  static const json::RecordSpec spec(
      "struct ChatMessage",
      {
          json::field<&ChatMessage::role>("role"),
          json::field<&ChatMessage::content>("content"),
          json::field<&ChatMessage::tool_call_id>("tool_call_id", json::kDefault | json::kSkipNone),
          json::field<&ChatMessage::name>("name", json::kDefault | json::kSkipNone),
          json::field<&ChatMessage::tool_calls>("tool_calls", json::kDefault | json::kSkipEmpty),
          json::field<&ChatMessage::tool_result>("tool_result", json::kDefault | json::kSkipNone),
      });
  return spec;
}

}  // namespace travik::llm
