#pragma once
// One turn of a conversation: who speaks, what is said, and for agent turns which tools were called and
// what they returned. Every completion request carries a list of these; provider dialects, the response
// cache, the chat window and token counting read them.
//
// JSON: {"role", "content", "tool_call_id"?, "name"?, "tool_calls"? (only when non-empty), "tool_result"?};
// also read from the array form [role, content, tool_call_id, name, tool_calls, tool_result] (trailing
// optional fields may be left off).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record.h"
#include "llm/content_part.h"
#include "llm/tool.h"

namespace travik::llm {

// Variant order is the wire contract (variant index 0 to 3).
enum class Role { System, User, Assistant, Tool };

inline constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};

std::string_view role_name(Role role);
// Exact, case-sensitive match.
std::optional<Role> role_from_name(std::string_view name);

// A tool result as the model sees it: the structured data and the override, if any.
struct ToolResultView {
  BoxedJson data;
  const LlmPayload* llm_override = nullptr;  // into the message; absent when null
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> tool_call_id;  // on a "tool" message: the call it answers
  std::optional<std::string> name;          // on a "tool" message: the function name of that call
  std::vector<ToolCall> tool_calls;         // an assistant turn's requested calls, in the model's order
  // A result without override whose data is a string travels as the content text instead (null data: empty
  // text), with tool_result absent; tool_result_view reads either form.
  std::optional<ToolOutput> tool_result;

  static ChatMessage text(Role role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent::text(std::move(text));
    return m;
  }
  static ChatMessage system(std::string text) { return ChatMessage::text(Role::System, std::move(text)); }
  static ChatMessage user(std::string text) { return ChatMessage::text(Role::User, std::move(text)); }
  static ChatMessage assistant(std::string text) { return ChatMessage::text(Role::Assistant, std::move(text)); }
  static ChatMessage tool(std::string text) { return ChatMessage::text(Role::Tool, std::move(text)); }

  // Absent unless the role is "tool". With a tool_result: a copy of its data and its override. Otherwise the
  // content's text (empty when it has none) as a JSON string, and no override.
  std::optional<ToolResultView> tool_result_view() const;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace travik::llm

namespace travik::json {
template <>
struct EnumNames<llm::Role> {
  static constexpr auto& names = llm::kRoleNames;
};
}  // namespace travik::json
