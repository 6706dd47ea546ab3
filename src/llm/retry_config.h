#pragma once
// RetryConfig: the retry policy a provider can carry as its own default (handed out by
// CompletionModel::retry_config and EmbeddingModel::retry_config) and that the retry decorators apply.

#include <cstdint>

namespace travik::llm {

struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;  // wait as long as a rate limit's Retry-After asks
  bool jitter = true;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

}  // namespace travik::llm
