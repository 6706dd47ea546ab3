#pragma once
// The OpenAI-compatible presets: for each named service, the OpenAiCompatConfig its provider is built on,
// filled from the service's fixed row and the caller's options. The preset providers and embedding models
// are thin wrappers over these.
//
// Every preset resolves its key first (resolve_api_key under its provider name), sends it as a bearer
// token, and takes the options' `model` and `base_url` over its defaults when given.

#include <cstddef>
#include <string>
#include <string_view>

#include "llm/error.h"
#include "llm/providers/common/provider_options.h"
#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::llm::providers {

// The chat presets whose service has one fixed host. Bedrock's host depends on its region, so it has its
// own function below.
enum class ChatPreset { OpenRouter, Perplexity, Xai, Groq, Cohere, Mistral, DeepSeek, Together, Fireworks };

// The preset's provider name: "openrouter", "perplexity", "xai", ...
std::string_view chat_preset_name(ChatPreset preset);

// Fails only when no key is found (the Auth error of resolve_api_key). An empty `model` option stays empty.
[[nodiscard]] LlmResult<OpenAiCompatConfig> chat_preset_config(ChatPreset preset, const ProviderOptions& options);

// Bedrock, with the key looked up under "bedrock" (AWS_ACCESS_KEY_ID). Without a `base_url` option the
// endpoint is the region's; a region that is not one host-name label (letters, digits, inner '-') is
// refused with the Validation kind rather than let it steer the request, and its key, to another host.
[[nodiscard]] LlmResult<OpenAiCompatConfig> bedrock_preset_config(const BedrockOptions& options);

// What an embedding preset gives: the configuration (its default_model left empty), the embedding model
// to send and the vector size it reports, whichever model was chosen.
struct EmbeddingPresetConfig {
  OpenAiCompatConfig config;
  std::string model;
  std::size_t dimensions = 0;
};

// The embedding presets "together", "cohere" and "fireworks", by exact name. An unknown name fails with
// Unsupported "unknown embedding provider: {name}"; a missing key with the Auth error of resolve_api_key.
[[nodiscard]] LlmResult<EmbeddingPresetConfig> embedding_preset_config(std::string_view preset_name,
                                                                       const ProviderOptions& options);

}  // namespace travik::llm::providers
