// Seconds to a nanosecond span.
#include "net/http/http_client_settings.h"

#include <cmath>

namespace travik::net::http {

Result<SecondsSpan, std::string_view> span_from_seconds(double seconds) {
  if (seconds < 0) return std::unexpected(kNegativeSecondsText);  // -inf too
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) return std::unexpected(kTooBigSecondsText);
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);  // both exact
  // The fraction's nanoseconds, rounded half to even in extended precision.
  const long double nanos = std::nearbyint(static_cast<long double>(fraction) * 1e9L);
  SecondsSpan span{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
  if (span.nanos >= 1'000'000'000U) {
    // A fraction within half a nanosecond of 1 rounds up into the next second.
    if (span.seconds == UINT64_MAX) return std::unexpected(kTooBigSecondsText);
    span.seconds += 1;
    span.nanos = 0;
  }
  return span;
}

}  // namespace travik::net::http
