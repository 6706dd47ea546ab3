#pragma once
// The OpenAI Responses body that fal's Responses route takes: "input" items per message, flat "tools",
// "max_output_tokens" and no "top_p". Media that the route cannot take is dropped with a warning.

#include <optional>
#include <string_view>

#include "base/json/fwd.h"
#include "llm/completion.h"
#include "llm/content_part.h"

namespace travik::compute::fal::responses_format {

Json build_body(std::string_view default_model, const llm::CompletionRequest& request);

// {"type": "input_image", ...} for a URL, base64 data or an OpenAI file; none (with a warning) otherwise.
std::optional<Json> image_item(const llm::ImageContent& image);

// The item of one content part; `text_type` is "input_text" or "output_text".
std::optional<Json> part_item(const llm::ContentPart& part, std::string_view text_type);

}  // namespace travik::compute::fal::responses_format
