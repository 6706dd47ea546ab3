#pragma once
// FalEmbeddingModel: texts to vectors through fal's OpenAI-compatible embeddings application, always run as a
// queued job. Made by FalProvider::embedding_model; shares the provider's key, client and retry configuration.
//
// The body is {"model", "input"}, with "dimensions" when the declared dimensionality differs from the model's
// natural length (models that can shorten their vectors); a vector of any other length than the declared
// one fails the call with "embedding {i} has {n} dimensions, but the model declares {d}".

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/retry/retry_config.h"
#include "compute/fal/queue.h"
#include "llm/embedding_model.h"
#include "llm/embedding_response.h"

namespace travik::compute::fal {

inline constexpr std::string_view kEmbeddingsApp = "openrouter/router/openai/v1/embeddings";

class FalEmbeddingModel final : public llm::EmbeddingModel {
 public:
  FalEmbeddingModel(QueueAccess access, std::string model, std::size_t dimensions,
                    std::chrono::nanoseconds poll_interval, std::shared_ptr<const retry::RetryConfig> retry)
      : access_(std::move(access)),
        model_(std::move(model)),
        dimensions_(dimensions),
        poll_interval_(poll_interval),
        retry_config_(std::move(retry)) {}

  [[nodiscard]] FalEmbeddingModel with_model(std::string model) const;
  [[nodiscard]] FalEmbeddingModel with_dimensions(std::size_t dimensions) const;
  [[nodiscard]] FalEmbeddingModel with_retry_config(retry::RetryConfig retry) const;

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override;
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry_config_; }
  std::shared_ptr<net::http::HttpClient> http_client() const override { return access_.client; }

 private:
  QueueAccess access_;
  std::string model_;
  std::size_t dimensions_;
  std::chrono::nanoseconds poll_interval_;
  std::shared_ptr<const retry::RetryConfig> retry_config_;
};

// The EmbeddingResponse of a finished job's output; Serialization "fal embeddings: missing 'data' field"
// without a "data" array.
[[nodiscard]] llm::LlmResult<llm::EmbeddingResponse> read_embeddings_output(const Json& output, std::string model);

}  // namespace travik::compute::fal
