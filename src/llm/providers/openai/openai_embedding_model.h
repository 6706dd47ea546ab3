#pragma once
// OpenAiEmbeddingModel: texts to vectors through the OpenAI embeddings endpoint. Immutable once built and
// safe for concurrent calls, which share the HTTP client. Records no span and logs nothing.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/retry/retry_config.h"
#include "llm/embedding_model.h"
#include "llm/providers/common/provider_options.h"

namespace travik::llm::providers {

class OpenAiEmbeddingModel final : public EmbeddingModel {
 public:
  static constexpr std::size_t kDefaultDimensions = 1536;

  // The key from the options or OPENAI_API_KEY (the Auth error of resolve_api_key otherwise); the base URL
  // and model from the options, else the public API root and "text-embedding-3-small"; the declared vector
  // length `dimensions`, else 1536.
  [[nodiscard]] static LlmResult<std::shared_ptr<OpenAiEmbeddingModel>> create(
      ProviderOptions options, std::optional<std::size_t> dimensions = std::nullopt);

  // A copy that carries `config` as its retry policy and shares this model's HTTP client.
  [[nodiscard]] std::shared_ptr<OpenAiEmbeddingModel> with_retry_config(retry::RetryConfig config) const;

  std::string model_id() const override { return model_; }
  // The declared length: asked of the service where the model takes "dimensions" (requested_dimensions) and
  // checked on every reply.
  std::size_t dimensions() const override { return dimensions_; }
  // POST "{base_url}/embeddings" with {"input", "model"} (and "dimensions" where the model takes it). Fails
  // with Request (transport), Auth (401), Completion model-not-found (404, the body's text), RateLimit (429),
  // ProviderHttp (other statuses) or Completion invalid-response (an unreadable reply, or a vector whose
  // length is not dimensions()). One attempt: the retry configuration is applied by with_own_retry.
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return client_; }

 private:
  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model,
                       std::shared_ptr<net::http::HttpClient> client, std::size_t dimensions);

  std::string api_key_;  // never logged, never in an error text
  std::string base_url_;
  std::string model_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::size_t dimensions_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

}  // namespace travik::llm::providers
