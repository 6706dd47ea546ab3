#pragma once
// HttpClientSettings: the transport settings as a caller describes them, timeouts to the nanosecond and up to
// 2^64 seconds (HttpClientConfig, which the transport runs on, keeps milliseconds). Also the conversion from
// a number of seconds, with the texts its refusals carry.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::net::http {

// A non-negative span of whole seconds and nanoseconds (below 1e9).
struct SecondsSpan {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Whole seconds plus nanoseconds divided by 1e9.
  double as_seconds() const { return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9; }
  friend auto operator<=>(const SecondsSpan&, const SecondsSpan&) = default;
};

inline constexpr std::string_view kNegativeSecondsText = "cannot convert float seconds to Duration: value is negative";
inline constexpr std::string_view kTooBigSecondsText =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// `seconds` rounded to the nearest nanosecond (-0.0 is zero). A negative value fails with
// kNegativeSecondsText; NaN, an infinity or 2^64 seconds and more with kTooBigSecondsText.
Result<SecondsSpan, std::string_view> span_from_seconds(double seconds);

struct HttpClientSettings {
  std::optional<SecondsSpan> request_timeout = SecondsSpan{60, 0};  // absent: no limit
  std::optional<SecondsSpan> connect_timeout = SecondsSpan{10, 0};  // absent: no limit
  std::optional<std::string> user_agent;                            // absent: the transport's own

  // No limits and no User-Agent.
  static HttpClientSettings unlimited() { return {std::nullopt, std::nullopt, std::nullopt}; }
  friend bool operator==(const HttpClientSettings&, const HttpClientSettings&) = default;
};

}  // namespace travik::net::http
