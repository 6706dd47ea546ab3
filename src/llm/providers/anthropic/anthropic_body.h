#pragma once
// The JSON body of an Anthropic Messages request, built from a provider-agnostic CompletionRequest.
//
// System messages leave the conversation and become the one "system" text (joined with a blank line, the
// JSON-mode instruction appended when the request asks for structured output); tool results travel as
// "tool_result" blocks of a user turn, tool calls as "tool_use" blocks of the assistant turn. Members of
// every object come out sorted by name, as the library's Json objects keep them.
//
// Building never fails. Media the service cannot take (audio, video, local paths, content handles, files
// of another provider) is left out with a WARN diagnostic and the request goes on. Every function is pure
// apart from those warnings, and safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/content_part.h"

namespace travik::llm::providers::anthropic {

// The whole body; `default_model` is used when the request names no model.
Json build_messages_body(std::string_view default_model, const CompletionRequest& request, bool stream);

// The "content" of a user or assistant entry: a text stays a string (also when empty), an image or a part
// list becomes an array of blocks without the dropped ones.
Json message_to_json(const MessageContent& content);

// One part as a content block; nullopt when the part is dropped.
std::optional<Json> media_block_to_json(const ContentPart& part);

// An "image" block, or null when the image is dropped.
Json image_block_to_json(const ImageContent& image);

// The "content" of a tool result without override: a string as it is, any other value as one text block
// holding its compact JSON text.
Json tool_result_content(const Json& data);

// The "content" of the tool result a tool message carries (its override decides when it has one).
Json tool_message_result_content(const ChatMessage& message);

// The system instruction that asks for JSON matching `response_format` (the schema a "json_schema" format
// carries, nested or flat, else the whole value), pretty-printed. The body adds none for a plain-text format.
std::string json_mode_instruction(const Json& response_format);

}  // namespace travik::llm::providers::anthropic
