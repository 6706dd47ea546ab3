#pragma once
// RetryConfig: one retry policy (how many retries, the capped exponential pause, Retry-After and jitter).
// Providers carry one as their default; the retry decorators, workflows, pipelines and memory backends apply it.

#include <cstdint>

namespace travik::retry {

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;  // wait as long as a rate limit's Retry-After asks
  bool jitter = true;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

}  // namespace travik::retry
