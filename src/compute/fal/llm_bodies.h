#pragma once
// The JSON bodies of fal's LLM routes, one per endpoint family: the OpenAI chat body, the Responses body
// (responses_body.h), the prompt body of the prompt applications, and the embeddings body. Building never
// fails; media a family cannot carry is dropped, with a warning where the source needed a store or a URL.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "compute/fal/endpoint.h"
#include "llm/completion.h"
#include "llm/media_source.h"

namespace travik::compute::fal {

// Which media field a prompt body carries.
enum class PromptMedia { None, Image, Audio, Video };

// "model" (the request's, else `default_model`), "messages", "tools" when there are any, and "temperature",
// "max_tokens", "top_p", "response_format" when set.
Json build_chat_body(std::string_view default_model, const llm::CompletionRequest& request);

// "prompt" (the non-system lines, "User: ", "Assistant: ", "Tool result: " prefixes, joined by blank lines),
// "system_prompt" when there are system lines, the media field of `media`, and the common options.
Json build_prompt_body(std::string_view default_model, const llm::CompletionRequest& request, PromptMedia media);

// {"input": [texts], "model": model}, with "dimensions" when given.
Json build_embeddings_body(std::string_view model, std::vector<std::string> texts,
                           std::optional<std::size_t> dimensions = std::nullopt);

// The body a completion of `endpoint` sends: chat, Responses, embeddings (the message texts as "input"), or a
// prompt body with the endpoint's media field.
Json body_for_endpoint(std::string_view default_model, const llm::CompletionRequest& request,
                       const FalLlmEndpoint& endpoint);

// The URL a prompt body names for a media source: a URL, or the id of a fal provider file; none for base64
// data and local paths (silently) and for other providers' files and content handles (with a warning).
std::optional<std::string> media_url(const llm::ImageSource& source, bool warn_kind_is_audio_or_video = false);

}  // namespace travik::compute::fal
