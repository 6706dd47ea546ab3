#pragma once
// The retry decorators: a CompletionModel and an EmbeddingModel that re-run a call of the model they wrap
// while it fails transiently, pausing a capped, jittered, exponentially growing delay between attempts
// (backoff.h) and logging a warning to "travik_llm::retry" before each pause.
//
// Contract: at most max_retries + 1 calls per operation. A non-retryable error, or the retryable error of
// the last permitted attempt, is returned unchanged; the decorators make no errors of their own. A stream
// is retried only while it opens: errors it yields later reach the consumer untouched. Cancelling the
// caller during an attempt or a pause ends the loop with no further attempt.
//
// Immutable after construction; any number of calls may run through one decorator at once. Like every
// decorator they report the wrapped model's id and no retry configuration or HTTP client of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.h"
#include "llm/decorators/backoff.h"
#include "llm/embedding_model.h"
#include "base/retry/retry_config.h"
#include "llm/speech.h"

namespace travik::llm::decorators {

// The transient-failure test of the retry decorators and the fallback model. One rule:
// TravikError::is_retryable.
[[nodiscard]] inline bool is_retryable(const TravikError& error) { return error.is_retryable(); }

class RetryCompletionModel final : public CompletionModel {
 public:
  RetryCompletionModel(std::shared_ptr<CompletionModel> inner, retry::RetryConfig config,
                       std::shared_ptr<BackoffEnv> env = default_backoff_env());

  std::string model_id() const override;
  // Each attempt receives its own copy of `request`.
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

  const retry::RetryConfig& config() const { return config_; }
  const std::shared_ptr<CompletionModel>& inner() const { return inner_; }

 private:
  std::shared_ptr<CompletionModel> inner_;
  retry::RetryConfig config_;
  std::shared_ptr<BackoffEnv> env_;
};

class RetryEmbeddingModel final : public EmbeddingModel {
 public:
  RetryEmbeddingModel(std::shared_ptr<EmbeddingModel> inner, retry::RetryConfig config,
                      std::shared_ptr<BackoffEnv> env = default_backoff_env());

  std::string model_id() const override;
  std::size_t dimensions() const override;
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  const retry::RetryConfig& config() const { return config_; }
  const std::shared_ptr<EmbeddingModel>& inner() const { return inner_; }

 private:
  std::shared_ptr<EmbeddingModel> inner_;
  retry::RetryConfig config_;
  std::shared_ptr<BackoffEnv> env_;
};

// `model` behind a RetryCompletionModel with the retry configuration the model itself carries, so a policy set
// on a provider (with_retry_config) governs the calls made through it; `model` itself when it carries none.
[[nodiscard]] std::shared_ptr<CompletionModel> with_own_retry(std::shared_ptr<CompletionModel> model,
                                                              std::shared_ptr<BackoffEnv> env = default_backoff_env());

// The same for an embedding model: a RetryEmbeddingModel under the model's own configuration, or the model.
[[nodiscard]] std::shared_ptr<EmbeddingModel> with_own_retry(std::shared_ptr<EmbeddingModel> model,
                                                             std::shared_ptr<BackoffEnv> env = default_backoff_env());

// A speech call (`attempt`, called once per attempt) under a provider's own retry configuration: one attempt
// when `config` is null, else the loop of the decorators.
asio::awaitable<LlmResult<AudioResult>> retry_speech(std::shared_ptr<const retry::RetryConfig> config,
                                                     std::function<asio::awaitable<LlmResult<AudioResult>>()> attempt,
                                                     std::shared_ptr<BackoffEnv> env = default_backoff_env());

}  // namespace travik::llm::decorators
