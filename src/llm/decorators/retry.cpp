// The retry loop shared by RetryCompletionModel and RetryEmbeddingModel.
#include "llm/decorators/retry.h"

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"

namespace travik::llm::decorators {

namespace {

constexpr std::string_view kRetryTarget = "travik_llm::retry";

// The three operations differ only in the call and in what the warning starts with.
constexpr std::string_view kCompletePrefix = "";
constexpr std::string_view kStreamPrefix = "stream: ";
constexpr std::string_view kEmbedPrefix = "embed ";
constexpr std::string_view kSpeechPrefix = "speech ";

void warn_before_pause(std::string_view prefix, std::uint32_t next_attempt, std::uint32_t max_retries, Delay pause,
                       const TravikError& error) {
  TRAVIK_WARN(kRetryTarget,
              fmt::format("{}retrying after {}ms, attempt {}/{}", prefix, pause.count(), next_attempt, max_retries),
              diag::field("attempt", next_attempt), diag::field("max_retries", max_retries),
              diag::field("delay_ms", pause.count()), diag::display("error", error.display()));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `attempt()` until it succeeds, fails for good, or the attempts run out. The frame owns copies of
// everything it uses, so the decorator may be dropped while a loop runs.
template <class T, class Attempt>
asio::awaitable<LlmResult<T>> retry_loop(retry::RetryConfig config, std::shared_ptr<BackoffEnv> env,
                                         std::string_view prefix, Attempt attempt) {
  for (std::uint32_t attempt_idx = 0;; ++attempt_idx) {
    LlmResult<T> outcome = co_await attempt();
    if (outcome || !is_retryable(outcome.error()) || attempt_idx >= config.max_retries) co_return std::move(outcome);
    // An abandoned caller makes no further attempt; the error it would have seen stays the last one.
    if (co_await cancelled()) co_return std::move(outcome);
    const Delay pause = delay_for_attempt(config, attempt_idx, retry_after_of(outcome.error()), *env);
    warn_before_pause(prefix, attempt_idx + 1, config.max_retries, pause, outcome.error());
    if (!co_await env->sleep(pause)) co_return std::move(outcome);
  }
}

}  // namespace

RetryCompletionModel::RetryCompletionModel(std::shared_ptr<CompletionModel> inner, retry::RetryConfig config,
                                           std::shared_ptr<BackoffEnv> env)
    : inner_(std::move(inner)), config_(config), env_(std::move(env)) {}

std::string RetryCompletionModel::model_id() const { return inner_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> RetryCompletionModel::complete(CompletionRequest request) {
  // The wrapped call consumes its request, so each attempt gets a copy and the caller's stays intact.
  auto attempt = [inner = inner_, request = std::move(request)] { return inner->complete(request); };
  co_return co_await retry_loop<CompletionResponse>(config_, env_, kCompletePrefix, std::move(attempt));
}

asio::awaitable<LlmResult<CompletionStream>> RetryCompletionModel::stream(CompletionRequest request) {
  // Only the opening is retried: once open, the stream is handed over as the wrapped model made it.
  auto attempt = [inner = inner_, request = std::move(request)] { return inner->stream(request); };
  co_return co_await retry_loop<CompletionStream>(config_, env_, kStreamPrefix, std::move(attempt));
}

RetryEmbeddingModel::RetryEmbeddingModel(std::shared_ptr<EmbeddingModel> inner, retry::RetryConfig config,
                                         std::shared_ptr<BackoffEnv> env)
    : inner_(std::move(inner)), config_(config), env_(std::move(env)) {}

std::string RetryEmbeddingModel::model_id() const { return inner_->model_id(); }

std::size_t RetryEmbeddingModel::dimensions() const { return inner_->dimensions(); }

asio::awaitable<LlmResult<EmbeddingResponse>> RetryEmbeddingModel::embed(std::vector<std::string> texts) {
  auto attempt = [inner = inner_, texts = std::move(texts)] { return inner->embed(texts); };
  co_return co_await retry_loop<EmbeddingResponse>(config_, env_, kEmbedPrefix, std::move(attempt));
}

std::shared_ptr<CompletionModel> with_own_retry(std::shared_ptr<CompletionModel> model,
                                                std::shared_ptr<BackoffEnv> env) {
  auto own = model->retry_config();
  if (!own) return model;
  return std::make_shared<RetryCompletionModel>(std::move(model), *own, std::move(env));
}

std::shared_ptr<EmbeddingModel> with_own_retry(std::shared_ptr<EmbeddingModel> model, std::shared_ptr<BackoffEnv> env) {
  auto own = model->retry_config();
  if (!own) return model;
  return std::make_shared<RetryEmbeddingModel>(std::move(model), *own, std::move(env));
}

asio::awaitable<LlmResult<AudioResult>> retry_speech(std::shared_ptr<const retry::RetryConfig> config,
                                                     std::function<asio::awaitable<LlmResult<AudioResult>>()> attempt,
                                                     std::shared_ptr<BackoffEnv> env) {
  if (!config) co_return co_await attempt();
  co_return co_await retry_loop<AudioResult>(*config, std::move(env), kSpeechPrefix, std::move(attempt));
}

}  // namespace travik::llm::decorators
