#pragma once
// The Chat Completions request body of the OpenAI-format providers: one builder for OpenAI, Azure OpenAI and
// every OpenAI-compatible service, which differ only in the dialect argument.
//
// Keys (objects are key-sorted, so this is also the written order): "audio", "image_config",
// "max_completion_tokens" (or "max_tokens"), "messages", "modalities", "model", "response_format", "stream",
// "stream_options", "temperature", "tools", "top_p". "messages", "model" and "stream" are always present, the
// others only when the request holds them; "stream_options" ({"include_usage": true}) is in OpenAI's and
// Azure's stream bodies only. Azure leaves out "model", "modalities", "image_config" and "audio".

#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "llm/completion.h"

namespace travik::llm::providers {

enum class ChatDialect {
  OpenAi,        // "max_completion_tokens"; tool results for the "openai" payload provider
  OpenAiCompat,  // "max_tokens"; tool results for "openai_compat"
  Azure,         // as OpenAi, without the four keys a deployment fixes; tool results for "azure"
};

// Never fails. `default_model` is used when the request names no model.
Json build_chat_body(std::string_view default_model, const CompletionRequest& request, bool stream,
                     ChatDialect dialect);

// The same body as compact JSON text (the bytes json::write_json_text gives of build_chat_body), written
// straight to text: what goes on the wire, without a tree built and walked per request.
std::string chat_body_text(std::string_view default_model, const CompletionRequest& request, bool stream,
                           ChatDialect dialect);

}  // namespace travik::llm::providers
