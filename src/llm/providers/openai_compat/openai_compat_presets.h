#pragma once
// The ten named chat presets (OpenRouterProvider ... FireworksProvider, BedrockProvider): each an
// OpenAiCompatProvider over its service's configuration (presets.h), plus a retry configuration of its own.
// A preset adds nothing to the wire: requests, errors, spans and costs are the compatible provider's,
// carrying the preset's provider name.
//
// Immutable once built and safe for concurrent calls. A copy shares the HTTP client and the retry handle.

#include <memory>
#include <string>

#include "base/retry/retry_config.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/providers/common/provider_options.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "llm/providers/openai_compat/presets.h"

namespace travik::llm::providers {

// What every preset is: the inner provider answers, the preset reports its own retry configuration (none
// until set), never the inner one's.
class CompatPresetModel : public CompletionModel {
 public:
  std::string model_id() const override { return inner_.model_id(); }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return inner_.http_client(); }

  const OpenAiCompatProvider& inner() const { return inner_; }

 protected:
  explicit CompatPresetModel(OpenAiCompatConfig config) : inner_(std::move(config)) {}
  void set_retry_config(retry::RetryConfig retry) { retry_config_ = std::make_shared<const retry::RetryConfig>(retry); }

 private:
  OpenAiCompatProvider inner_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

// A preset of one fixed service. create() fails only with the Auth error of a key that cannot be found
// under the preset's provider name or variable; the `model` and `base_url` options replace the defaults.
template <ChatPreset P>
class ChatPresetProvider final : public CompatPresetModel {
 public:
  [[nodiscard]] static LlmResult<ChatPresetProvider> create(const ProviderOptions& options);

  // A copy reporting `retry`; this preset still reports what it did.
  [[nodiscard]] ChatPresetProvider with_retry_config(retry::RetryConfig retry) const;

 private:
  using CompatPresetModel::CompatPresetModel;
};

using OpenRouterProvider = ChatPresetProvider<ChatPreset::OpenRouter>;
using PerplexityProvider = ChatPresetProvider<ChatPreset::Perplexity>;
using XaiProvider = ChatPresetProvider<ChatPreset::Xai>;
using GroqProvider = ChatPresetProvider<ChatPreset::Groq>;
using CohereProvider = ChatPresetProvider<ChatPreset::Cohere>;
using MistralProvider = ChatPresetProvider<ChatPreset::Mistral>;
using DeepSeekProvider = ChatPresetProvider<ChatPreset::DeepSeek>;
using TogetherProvider = ChatPresetProvider<ChatPreset::Together>;
using FireworksProvider = ChatPresetProvider<ChatPreset::Fireworks>;

// Bedrock's OpenAI-compatible endpoint of a region, with the key looked up under AWS_ACCESS_KEY_ID and
// sent as a bearer token. create() also fails, with Validation, for a region that is not one host label.
class BedrockProvider final : public CompatPresetModel {
 public:
  [[nodiscard]] static LlmResult<BedrockProvider> create(const BedrockOptions& options);
  [[nodiscard]] BedrockProvider with_retry_config(retry::RetryConfig retry) const;

 private:
  using CompatPresetModel::CompatPresetModel;
};

extern template class ChatPresetProvider<ChatPreset::OpenRouter>;
extern template class ChatPresetProvider<ChatPreset::Perplexity>;
extern template class ChatPresetProvider<ChatPreset::Xai>;
extern template class ChatPresetProvider<ChatPreset::Groq>;
extern template class ChatPresetProvider<ChatPreset::Cohere>;
extern template class ChatPresetProvider<ChatPreset::Mistral>;
extern template class ChatPresetProvider<ChatPreset::DeepSeek>;
extern template class ChatPresetProvider<ChatPreset::Together>;
extern template class ChatPresetProvider<ChatPreset::Fireworks>;

}  // namespace travik::llm::providers
