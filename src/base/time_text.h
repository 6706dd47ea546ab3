#pragma once
// RFC 3339 texts of UTC instants.
//
// Formatting: "2026-12-16T19:41:18.123456789Z". The fraction is chosen by `fraction`: kAuto leaves it
// out when the nanoseconds are 0, else writes 3, 6 or 9 digits, the fewest that show every non-zero
// digit; kMillis always writes 3 digits. The offset is "Z" or, with `offset_z` false, "+00:00".
//
// Parsing: a full date (YYYY-MM-DD, or a year of a sign and four or more digits as the formatter writes years
// outside 0..9999), "T", "t" or one space, a time (hh:mm:ss) with an optional
// fraction (read to nanoseconds; further digits ignored), and a required offset: "Z", "z", "UTC" in
// any letter case, or a sign ("+", "-" or U+2212) with two hour digits, optional ":" or whitespace,
// and two minute digits. Whitespace may stand before each "-" and ":" separator and before the offset.
// The instant is converted to UTC. Errors: "input contains invalid characters", "premature end of
// input", "trailing input", "input is out of range".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class FractionStyle { kAuto, kMillis };

Result<SystemTime, std::string> parse_rfc3339(std::string_view text);

// An instant of any year (0 to 9999 and beyond) to the nanosecond: whole seconds since the epoch and the
// nanoseconds into that second. Nanoseconds of a second or more mark a leap second, written as second 60.
// Snapshots, checkpoints and histories hold their instants in this form, so every text they write reads back.
struct WideInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  constexpr WideInstant() = default;
  constexpr WideInstant(std::int64_t whole_seconds, std::uint32_t nanoseconds)
      : seconds(whole_seconds), nanos(nanoseconds) {}
  // Any system-clock time point; whole seconds are taken first, so coarse durations (days) cannot overflow.
  template <class Duration>
  constexpr WideInstant(std::chrono::time_point<std::chrono::system_clock, Duration> time)  // NOLINT: implicit
      : seconds(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count()),
        nanos(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(time - std::chrono::floor<std::chrono::seconds>(time))
                .count())) {}

  friend bool operator==(const WideInstant&, const WideInstant&) = default;
  friend auto operator<=>(const WideInstant&, const WideInstant&) = default;
};
std::string format_rfc3339(WideInstant time, FractionStyle fraction = FractionStyle::kAuto, bool offset_z = true);
// As parse_rfc3339, over years of up to nine digits; ":60" gives a leap-second instant.
Result<WideInstant, std::string> parse_rfc3339_wide(std::string_view text);

// The wall clock now.
WideInstant wide_now();

}  // namespace travik
