#pragma once
// Back-off of the retry decorators: the pause before each retry (capped exponential growth, or the
// server's Retry-After, then 0 to 25 percent of jitter) and the environment the pause comes from: the
// random draw of the jitter and the timer wait. Tests replace the environment, so nothing really sleeps.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "llm/error.h"
#include "base/retry/retry_config.h"

namespace travik::llm::decorators {

// Whole milliseconds, unsigned as in RetryConfig; arithmetic on it saturates instead of wrapping.
using Delay = std::chrono::duration<std::uint64_t, std::milli>;

inline constexpr std::uint32_t kMaxJitterPercent = 25;

// Where the retry loops take their randomness and their waits from. Shared by every call of a decorator
// at once, so implementations must be safe for concurrent use.
class BackoffEnv {
 public:
  virtual ~BackoffEnv() = default;
  // A fresh whole number from 0 to kMaxJitterPercent inclusive, each equally likely.
  virtual std::uint32_t jitter_percent() = 0;
  // Suspends the calling task (never the thread) for `delay`. False when the wait was cancelled.
  virtual asio::awaitable<bool> sleep(Delay delay) = 0;
};

// The process's environment: a per-thread pseudo-random engine and the runtime's timer.
std::shared_ptr<BackoffEnv> default_backoff_env();

// `delay` lengthened by `percent` percent of itself, rounded down: 1000 ms with 25 gives 1250 ms, 3 ms with
// 25 gives 3 ms.
[[nodiscard]] Delay apply_jitter(Delay delay, std::uint32_t percent);

// The pause after the failed attempt `attempt` (zero-based): the server's `retry_after_ms` when the
// configuration honours it, else initial_delay_ms x 2^attempt; capped at max_delay_ms; then jittered
// when the configuration asks for it, so a jittered pause can exceed the cap by a quarter.
[[nodiscard]] Delay delay_for_attempt(const retry::RetryConfig& config, std::uint32_t attempt,
                                      std::optional<std::uint64_t> retry_after_ms, BackoffEnv& env);

// The Retry-After value an error carries: that of a rate limit or of a provider HTTP error, else none.
[[nodiscard]] std::optional<std::uint64_t> retry_after_of(const TravikError& error);

}  // namespace travik::llm::decorators
