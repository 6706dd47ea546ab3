#pragma once
// The capped exponential back-off every retry loop shares: the pause after a failed attempt before any
// jitter. Each caller keeps its own jitter rule and its own texts.

#include <cstdint>

#include "base/retry/retry_config.h"

namespace travik::retry {

// initial_delay_ms x 2^attempt (attempt zero-based), capped at max_delay_ms. Saturates instead of wrapping,
// so any attempt past the cap, however large, gives max_delay_ms.
[[nodiscard]] std::uint64_t capped_exponential_ms(const RetryConfig& config, std::uint32_t attempt);

}  // namespace travik::retry
