// RFC 3339 texts of UTC instants.

#include <string>

#include <gtest/gtest.h>

#include "base/time_text.h"

namespace travik {
namespace {

// Checks that UTC instants print as RFC 3339 text and that such text reads back to the right
// instant. The helper builds an instant from seconds since the epoch plus nanoseconds. The
// formatting table compares the text directly, while the parsing table sends each parsed instant
// back through the formatter, so its rows depend on both directions.
SystemTime at(std::int64_t seconds, std::int64_t nanos) {
  return SystemTime(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

TEST(TimeText, Formats) {
  const std::int64_t t = 1797449478;  // 2026-12-16T19:31:18Z
  EXPECT_EQ(format_rfc3339(at(t, 0)), "2026-12-16T19:31:18Z");
  EXPECT_EQ(format_rfc3339(at(t, 123'000'000)), "2026-12-16T19:31:18.123Z");
  EXPECT_EQ(format_rfc3339(at(t, 123'456'000)), "2026-12-16T19:31:18.123456Z");
  EXPECT_EQ(format_rfc3339(at(t, 123'456'789)), "2026-12-16T19:31:18.123456789Z");
  // With the last argument false, UTC is written as +00:00 instead of Z. The fraction still takes
  // three digits: 100,000,000 ns gives .100, not .1.
  EXPECT_EQ(format_rfc3339(at(t, 100'000'000), FractionStyle::kAuto, false), "2026-12-16T19:31:18.100+00:00");
  EXPECT_EQ(format_rfc3339(at(t, 0), FractionStyle::kMillis), "2026-12-16T19:31:18.000Z");
  EXPECT_EQ(format_rfc3339(at(0, 0)), "1970-01-01T00:00:00Z");
  // -1 s plus 500,000,000 ns is half a second before the epoch, so the fraction counts forward
  // from 23:59:59.
  EXPECT_EQ(format_rfc3339(at(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339(at(951782400, 0)), "2000-02-29T00:00:00Z");
}

TEST(TimeText, ParsesAndConvertsToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // formatted back, or the error text
  };
  // The offset is subtracted to reach UTC: 21:31:18.5+02:00 becomes 19:31:18.500. A tenth fraction
  // digit is accepted but does not show in the result.
  const Case cases[] = {
      {"2026-12-16T19:31:18Z", "2026-12-16T19:31:18Z"},
      {"2026-12-16t19:31:18z", "2026-12-16T19:31:18Z"},
      {"2026-12-16 19:31:18 UTC", "2026-12-16T19:31:18Z"},
      {"2026-12-16T21:31:18.5+02:00", "2026-12-16T19:31:18.500Z"},
      {"2026-12-16T17:31:18-0200", "2026-12-16T19:31:18Z"},
      {"2026-12-16T17:31:18\xE2\x88\x92"
       "02 00",
       "2026-12-16T19:31:18Z"},
      {"2026-12-16T19:31:18.1234567891Z", "2026-12-16T19:31:18.123456789Z"},
      {"2026 -12 -16T19 :31 :18 Z", "2026-12-16T19:31:18Z"},
      {"2026-12-16T19:31:18", "premature end of input"},
      {"2026-12-16", "premature end of input"},
      {"2026-12-16T19:31:18Zx", "trailing input"},
      {"2026/12/16T19:31:18Z", "input contains invalid characters"},
      {"2026-13-16T19:31:18Z", "input is out of range"},
      {"2026-02-29T19:31:18Z", "input is out of range"},
      {"2026-12-16T24:00:00Z", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    std::string outcome = parsed ? format_rfc3339(*parsed) : parsed.error();
    EXPECT_EQ(outcome, c.utc) << c.text;
  }
}

}  // namespace
}  // namespace travik
