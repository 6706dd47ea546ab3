/*
 * Flattens a chat message into owned strings for counting, turning each tool call's arguments into
 * JSON text and keeping calls in order, so the record can outlive its message.
 */
#include "llm/counting/message_text.h"

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "llm/chat_message.h"

namespace travik::llm::counting {

MessageText message_text(const ChatMessage& message) {
  MessageText out;
  out.role = std::string(role_name(message.role));
  out.text = message.content.text_content();
  out.tool_call_id = message.tool_call_id;
  out.tool_calls.reserve(message.tool_calls.size());
  for (const ToolCall& call : message.tool_calls) {
    out.tool_calls.push_back({call.name, json::write_json_text(call.arguments.get())});
  }
  return out;
}

}  // namespace travik::llm::counting
