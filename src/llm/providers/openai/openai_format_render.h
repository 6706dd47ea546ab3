#pragma once
// The "messages" array of an OpenAI Chat Completions body, shared by every provider that speaks that dialect
// (OpenAI, Azure OpenAI, the OpenAI-compatible provider and its presets). The rest of the body is each
// provider's own.
//
// Rendering never fails. Media the dialect cannot carry (video, audio URLs, local paths, provider files,
// content handles) is dropped with a WARN diagnostic and the request goes on; a message whose content was
// all dropped is sent with an empty content array. Tool results always travel as a string "content"; media
// in a tool result follows in an extra user message.
//
// Every function is pure apart from those warnings, and safe to call from any thread. The text helpers of
// tool results (a JSON value's text form, splitting parts into text and media) are json_text_form and
// split_text_parts in llm/tool.h.

#include <string>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "base/json/record_fwd.h"
#include "llm/chat_message.h"
#include "llm/content_part.h"
#include "llm/provider_id.h"

namespace travik::llm::providers::openai_format {

// Writes the "messages" value that messages_to_json makes, warning of dropped media alike: straight to text
// through a json::TextEncoder, with no tree in between.
void write_messages(json::Encoder& out, const std::vector<ChatMessage>& messages, ProviderId provider);

// The "messages" value of a chat body: one object per message, in order, plus one user message after each
// tool message whose result carries media. `provider` is the body's own dialect: a tool result's raw
// override is sent only when it names this provider.
Json messages_to_json(const std::vector<ChatMessage>& messages, ProviderId provider);

// A message's "content": a text as a string (also when empty), an image or a part list as an array of parts
// with the dropped ones left out.
Json content_to_json(const MessageContent& content);

// {"image_url": {"url": ...}, "type": "image_url"}, or null when the image is dropped.
Json image_part_to_json(const ImageContent& image);

// The part's JSON, or null when the part is dropped.
Json part_to_json(const ContentPart& part);

// What a tool message sends: its text and the media parts that follow in an extra user message. Empty for
// any other role.
struct ToolMessageContent {
  std::string text;
  std::vector<ContentPart> parts;
};
ToolMessageContent tool_output_content(const ChatMessage& message, ProviderId provider);

}  // namespace travik::llm::providers::openai_format
