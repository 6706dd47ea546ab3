#pragma once
// The parts of a chat message that token counting reads, copied out as plain strings. Counting works on this
// record so it does not depend on the message types; a message type joins in by providing an overload of
// `message_text(const Message&)` found by argument-dependent lookup (see chat_window.h).

#include <optional>
#include <string>
#include <vector>

namespace travik::llm {
struct ChatMessage;
}  // namespace travik::llm

namespace travik::llm::counting {

struct ToolCallText {
  std::string name;
  // The call's arguments as compact JSON text: no blanks, object keys sorted, a string argument quoted.
  std::string arguments_json;
};

struct MessageText {
  std::string role;                 // "system", "user", "assistant" or "tool"
  std::optional<std::string> text;  // the plain text of the content (text parts joined by "\n"); absent
                                    // when the content has no text (a single image, say)
  std::optional<std::string> tool_call_id;
  std::vector<ToolCallText> tool_calls;

  bool is_system() const { return role == "system"; }
};

inline const MessageText& message_text(const MessageText& message) { return message; }

// What counting reads of a chat message: the role name, the content's text_content, the tool-call id, and
// each tool call's name and compact-JSON arguments. The message's name, call ids, tool_result and media
// count for nothing.
MessageText message_text(const ChatMessage& message);

}  // namespace travik::llm::counting
