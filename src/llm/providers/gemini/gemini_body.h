#pragma once
// The JSON body of a Gemini generateContent call (one-shot and streamed alike), built from a
// provider-agnostic request. Members are written in sorted order at every level: "contents",
// "generationConfig" (only when one of its members is set), "systemInstruction" (only when a system message
// has text), "tools" (only with tools).
//
// The service knows two roles: user and assistant turns become "user" and "model" contents, system texts
// are joined into "systemInstruction", tool calls become "functionCall" parts (their ids are not sent) and
// a tool result becomes a "functionResponse" part, followed by a second "user" content for media it
// carries. Media the service cannot be sent from here (local files, content handles, other providers'
// files) is dropped with a warning; building a body never fails.

#include <optional>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "llm/completion.h"

namespace travik::llm::providers::gemini {

[[nodiscard]] Json build_generate_body(const CompletionRequest& request);

// The part objects of one message's content, leaving out dropped media.
[[nodiscard]] Json content_to_parts(const ChatMessage& message);
// {"fileData": ...} or {"inlineData": ...}; none when the image is dropped (and warned about).
[[nodiscard]] std::optional<Json> image_part_to_json(const ImageContent& image);
// Any part: {"text": ...} for text, a media part as for images, none when dropped.
[[nodiscard]] std::optional<Json> media_part_to_json(const ContentPart& part);
// The response object of a parts result ({"result": the texts joined with "\n"}, or {} without a text
// part) and its non-text parts, which travel in a content of their own.
[[nodiscard]] std::pair<Json, std::vector<ContentPart>> tool_parts_to_response(const std::vector<ContentPart>& parts);
// `data` itself when it is an object, else {"result": data}.
[[nodiscard]] Json tool_data_to_response(const Json& data);

}  // namespace travik::llm::providers::gemini
