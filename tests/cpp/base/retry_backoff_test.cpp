// The shared capped exponential back-off: doubling per attempt, the cap, and saturation at large attempts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/retry/backoff.h"

namespace travik::retry {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

RetryConfig delays(std::uint64_t initial_ms, std::uint64_t max_ms) {
  RetryConfig config;
  config.initial_delay_ms = initial_ms;
  config.max_delay_ms = max_ms;
  return config;
}

TEST(RetryBackoff, DoublesPerAttemptUpToTheCapAndSaturates) {
  struct Case {
    RetryConfig config;
    std::uint32_t attempt;
    std::uint64_t delay_ms;
  } cases[] = {
      {RetryConfig{}, 0, 1000},
      {RetryConfig{}, 1, 2000},
      {RetryConfig{}, 4, 16000},
      {RetryConfig{}, 5, 30000},  // 32000 capped
      {RetryConfig{}, 63, 30000},
      {RetryConfig{}, 64, 30000},
      {RetryConfig{}, 4'000'000'000u, 30000},
      {delays(500, 100), 0, 100},  // the cap holds from the first attempt
      {delays(0, 30000), 40, 0},
      {delays(7, 0), 3, 0},
      // Uncapped: the largest exact products, then saturation instead of wrapping.
      {delays(1, kMax), 63, std::uint64_t{1} << 63},
      {delays(1, kMax), 64, kMax},
      {delays(3, kMax), 62, std::uint64_t{3} << 62},
      {delays(3, kMax), 63, kMax},
      {delays(kMax, kMax), 0, kMax},
      {delays(kMax, kMax), 1, kMax},
      {delays(std::uint64_t{1} << 40, kMax), 30, kMax},
      {delays(1000, kMax), 200, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_exponential_ms(c.config, c.attempt), c.delay_ms)
        << "initial " << c.config.initial_delay_ms << ", cap " << c.config.max_delay_ms << ", attempt " << c.attempt;
  }
}

}  // namespace
}  // namespace travik::retry
