#pragma once
// OpenAiEmbeddingModel: texts to vectors through the OpenAI embeddings endpoint. Immutable once built and
// safe for concurrent calls, which share the HTTP client. Records no span and logs nothing.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "llm/embedding_model.h"
#include "llm/providers/provider_options.h"

namespace travik::llm::providers {

class OpenAiEmbeddingModel final : public EmbeddingModel {
 public:
  // The key from the options or OPENAI_API_KEY (the Auth error of resolve_api_key otherwise); the base URL
  // and model from the options, else the public API root and "text-embedding-3-small".
  [[nodiscard]] static LlmResult<std::shared_ptr<OpenAiEmbeddingModel>> create(ProviderOptions options);

  std::string model_id() const override { return model_; }
  // 1536 whatever the service returns; never sent.
  std::size_t dimensions() const override { return kDimensions; }
  // POST "{base_url}/embeddings" with {"input", "model"}. Fails with Request (transport), Auth (401),
  // Completion model-not-found (404, the body's text), RateLimit (429), ProviderHttp (other statuses) or
  // Completion invalid-response (an unreadable reply).
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const RetryConfig> retry_config() const override { return nullptr; }
  std::shared_ptr<http::HttpClient> http_client() const override { return client_; }

 private:
  static constexpr std::size_t kDimensions = 1536;

  OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model,
                       std::shared_ptr<http::HttpClient> client);

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace travik::llm::providers
