/*
 * Forwards each storage call to an inner backend through one shared coroutine loop. The loop
 * awaits the call, hands the outcome back on success or once the retries are used up, and
 * otherwise logs a warning and sleeps before the next round. Arguments stay in the calling
 * coroutine's frame, so a later attempt can pass them again. The loop reads its members through
 * this, so the object must outlive its pending operations.
 */
#include "memory/backends/retry_backend.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "base/retry/backoff.h"
#include "base/runtime/runtime.h"

namespace travik::memory::backends {
namespace {

constexpr const char* kRetryBackendTarget = "travik_memory::retry";

// The wait's error code arrives as a value and is dropped, so a wait that ends early returns to
// the retry loop just as an elapsed one does.
asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(runtime::use_tuple);
  (void)ec;
}

// Called from the retry coroutine; a plain function because g++ 12 destroys the temporaries of an
// initializer list inside a coroutine twice.
void warn_retry(std::string_view operation, std::uint64_t delay, std::uint32_t attempt, std::uint32_t max_retries,
                const std::string& error) {
  TRAVIK_WARN(
      kRetryBackendTarget,
      fmt::format("memory backend {}: retrying after {}ms, attempt {}/{}", operation, delay, attempt, max_retries),
      diag::field("attempt", attempt), diag::field("max_retries", max_retries), diag::field("delay_ms", delay),
      diag::field("error", error));
}

}  // namespace

// An empty `sleep` becomes the timer, so the loop can call sleep_ unchecked. `inner` must not be
// null.
RetryMemoryBackend::RetryMemoryBackend(std::shared_ptr<MemoryBackend> inner, retry::RetryConfig config, Sleep sleep)
    : inner_(std::move(inner)), config_(config), sleep_(sleep ? std::move(sleep) : Sleep(timer_sleep)) {}

std::uint64_t RetryMemoryBackend::delay_ms(const retry::RetryConfig& config, std::uint32_t attempt) {
  return retry::capped_exponential_ms(config, attempt);
}

template <class T, class Op>
asio::awaitable<Result<T, MemoryError>> RetryMemoryBackend::retry(const char* operation, Op op) {
  // Attempts count from 0: max_retries 3 allows four calls, and 0 allows one with no wait.
  for (std::uint32_t attempt = 0;; ++attempt) {
    // An awaitable can be awaited only once, so op() makes a new one each round.
    Result<T, MemoryError> outcome = co_await op();
    // Tested before the delay, so the final failure causes neither a warning nor a sleep.
    if (outcome || attempt == config_.max_retries) co_return outcome;
    const std::uint64_t delay = delay_ms(config_, attempt);
    warn_retry(operation, delay, attempt + 1, config_.max_retries, outcome.error().display());
    // Delays beyond what a duration holds are clamped; no one waits that long anyway.
    const std::uint64_t capped = std::min<std::uint64_t>(delay, std::uint64_t{1} << 40);
    co_await sleep_(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
  }
}

// `entry` is copied for each attempt; moving it would leave a retry with an emptied entry. A put
// that took effect but reported an error is run again.
asio::awaitable<Result<void, MemoryError>> RetryMemoryBackend::put(StoredEntry entry) {
  co_return co_await retry<void>("put", [&]() { return inner_->put(entry); });
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> RetryMemoryBackend::get(std::string id) {
  co_return co_await retry<std::optional<StoredEntry>>("get", [&]() { return inner_->get(id); });
}

asio::awaitable<Result<bool, MemoryError>> RetryMemoryBackend::remove(std::string id) {
  co_return co_await retry<bool>("delete", [&]() { return inner_->remove(id); });
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> RetryMemoryBackend::list() {
  co_return co_await retry<std::vector<StoredEntry>>("list", [&]() { return inner_->list(); });
}

asio::awaitable<Result<std::uint64_t, MemoryError>> RetryMemoryBackend::len() {
  co_return co_await retry<std::uint64_t>("len", [&]() { return inner_->len(); });
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> RetryMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  co_return co_await retry<std::vector<StoredEntry>>("search_by_bands",
                                                     [&]() { return inner_->search_by_bands(bands, limit); });
}

}  // namespace travik::memory::backends
