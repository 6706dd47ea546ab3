// Seconds to a nanosecond span: rounding, the bounds and the refusal texts.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/http_client_settings.h"

namespace travik::net::http {
namespace {

// Checks the conversion from floating-point seconds to a span of whole seconds and nanoseconds,
// the way back, and the client's default limits. This helper turns either result, the span or its
// refusal text, into one string, so accepted and refused inputs share a single table and a single
// comparison.
std::string outcome(double seconds) {
  auto span = span_from_seconds(seconds);
  if (!span) return std::string(span.error());
  return std::to_string(span->seconds) + "s " + std::to_string(span->nanos) + "ns";
}

TEST(SecondsSpan, FromSecondsTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0s 0ns"},
      {-0.0, "0s 0ns"},
      {30, "30s 0ns"},
      {0.1, "0s 100000000ns"},
      {1.5, "1s 500000000ns"},
      {1e-10, "0s 0ns"},
      {6e-10, "0s 1ns"},
      {0.9999999999, "1s 0ns"},  // rounds up into the next second
      {9223372036854775808.0, "9223372036854775808s 0ns"},
      {18446744073709549568.0, "18446744073709549568s 0ns"},  // the largest double below 2^64
      {18446744073709551616.0, std::string(kTooBigSecondsText)},
      {inf, std::string(kTooBigSecondsText)},
      {std::nan(""), std::string(kTooBigSecondsText)},
      {-1, std::string(kNegativeSecondsText)},
      {-1e-10, std::string(kNegativeSecondsText)},
      {-inf, std::string(kNegativeSecondsText)},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(outcome(seconds), expected) << seconds;
}

TEST(SecondsSpan, BackToSeconds) {
  EXPECT_EQ((SecondsSpan{60, 0}.as_seconds()), 60.0);
  // Exact equality: 100000000 ns must come back as the same double as the literal 0.1.
  EXPECT_EQ((SecondsSpan{0, 100000000}.as_seconds()), 0.1);
  EXPECT_EQ(HttpClientSettings{}.request_timeout, (SecondsSpan{60, 0}));
  EXPECT_EQ(HttpClientSettings{}.connect_timeout, (SecondsSpan{10, 0}));
  EXPECT_EQ(HttpClientSettings::unlimited(), (HttpClientSettings{std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace travik::net::http
