// The capped exponential back-off.
#include "base/retry/backoff.h"

#include <algorithm>
#include <limits>

namespace travik::retry {

std::uint64_t capped_exponential_ms(const RetryConfig& config, std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t initial = config.initial_delay_ms;
  std::uint64_t delay = kMax;
  // initial x 2^attempt fits when initial has `attempt` leading zero bits to spare.
  if (initial == 0) {
    delay = 0;
  } else if (attempt < 64 && initial <= (kMax >> attempt)) {
    delay = initial << attempt;
  }
  return std::min(delay, config.max_delay_ms);
}

}  // namespace travik::retry
