#pragma once
// OpenAiCompatEmbeddingModel: texts to vectors through the embeddings endpoint of any OpenAI-compatible
// service, from its OpenAiCompatConfig directly or from one of the embedding presets. Immutable once built
// and safe for concurrent calls, which share the HTTP client. Records no span and logs nothing.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/retry/retry_config.h"
#include "llm/embedding_model.h"
#include "llm/providers/common/provider_options.h"
#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::llm::providers {

class OpenAiCompatEmbeddingModel final : public EmbeddingModel {
 public:
  // The configuration is used as given (its default_model is not used); `dimensions` is the declared vector
  // length, asked for where the model takes "dimensions" and checked on every reply.
  [[nodiscard]] static std::shared_ptr<OpenAiCompatEmbeddingModel> create(OpenAiCompatConfig config, std::string model,
                                                                          std::size_t dimensions);
  // "together", "cohere" or "fireworks" (exact names; see embedding_preset_config). Fails with Unsupported
  // "unknown embedding provider: {name}" or the Auth error of resolve_api_key.
  [[nodiscard]] static LlmResult<std::shared_ptr<OpenAiCompatEmbeddingModel>> from_preset(std::string_view name,
                                                                                          ProviderOptions options);

  // A copy that carries `retry` as its retry policy and shares this model's HTTP client.
  [[nodiscard]] std::shared_ptr<OpenAiCompatEmbeddingModel> with_retry_config(retry::RetryConfig retry) const;

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  // POST "{base_url}/embeddings" with {"input", "model"}, then the auth header, extra headers and query
  // parameters of the configuration (apply_auth). Errors as OpenAiEmbeddingModel::embed, under the
  // configuration's provider name, a vector of another length than dimensions() included. One attempt: the
  // retry configuration is applied by with_own_retry.
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

  const OpenAiCompatConfig& config() const { return config_; }

 private:
  OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model,
                             std::shared_ptr<net::http::HttpClient> client, std::size_t dimensions);

  OpenAiCompatConfig config_;
  std::string model_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::size_t dimensions_ = 0;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

}  // namespace travik::llm::providers
