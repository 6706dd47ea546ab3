/*
 * Turns instants into RFC 3339 text and back, using integer arithmetic on a count of days since
 * 1970. Parsing moves one Scanner over the text from left to right, stops at the first fault, and
 * checks the date and time ranges only once the whole text has been read. The narrower
 * system-clock parser is a range check on top of the wide one, so both accept the same syntax. A
 * leap second is held as second 59 with at least 1'000'000'000 nanoseconds, and both directions
 * rely on that form.
 */
#include "base/time_text.h"

#include <cstdint>
#include <cstdio>

namespace travik {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day comes last and one formula gives the day of the
  // year. January and February belong to the year before: 1970-01-01 becomes year 1969, era 4,
  // year of era 369, day 306, and 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year of era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, or late days of an era would spill into the
  // next year. For 1970-01-01 doe is 135080, and (135080 - 92 + 3 - 0) / 365 is 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, because it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

const std::string kInvalid = "input contains invalid characters";
const std::string kTooShort = "premature end of input";
const std::string kTooLong = "trailing input";
const std::string kOutOfRange = "input is out of range";

// A cursor over text it does not own, so the text must outlive it. Failures leave the position at
// the offending character.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ >= s_.size(); }
  // The '\0' at the end matches no digit, sign or separator, so loops that test peek() stop there
  // without a bounds check of their own.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void skip_spaces() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Exactly `count` digits.
  Result<int, std::string> digits(int count) {
    int value = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return std::unexpected(kTooShort);
      char c = s_[i_];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + (c - '0');
      ++i_;
    }
    return value;
  }
  Result<void, std::string> expect(char c, bool spaces_before) {
    if (spaces_before) skip_spaces();
    if (at_end()) return std::unexpected(kTooShort);
    if (s_[i_] != c) return std::unexpected(kInvalid);
    ++i_;
    return {};
  }
  // Moves only on a full match, so callers can try one token after another. With ignore_case only
  // the text is folded, so the token must be lower case.
  bool consume(std::string_view token, bool ignore_case) {
    if (s_.size() - i_ < token.size()) return false;
    for (std::size_t k = 0; k < token.size(); ++k) {
      char a = s_[i_ + k], b = token[k];
      if (ignore_case && a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (a != b) return false;
    }
    i_ += token.size();
    return true;
  }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

WideInstant wide_now() { return WideInstant(std::chrono::system_clock::now()); }

std::string format_rfc3339(WideInstant time, FractionStyle fraction, bool offset_z) {
  std::int64_t seconds = time.seconds;
  std::int64_t nanos = time.nanos;
  // A leap second: the excess over a whole second shows as second 60.
  const bool leap = nanos >= kNanosPerSecond;
  if (leap) nanos -= kNanosPerSecond;
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  // The remainder of a negative count is negative, so one day is borrowed: -1 second becomes day
  // -1, second 86399, which is 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buffer[80];
  // Years outside 0..9999 carry a sign and at least four digits.
  const char* year_format =
      (year < 0 || year > 9999) ? "%+05lld-%02u-%02uT%02d:%02d:%02d" : "%04lld-%02u-%02uT%02d:%02d:%02d";
  // The width of 5 includes the sign, so year -1 prints as -0001 and 10000 as +10000.
  int n = std::snprintf(buffer, sizeof buffer, year_format, static_cast<long long>(year), month, day,
                        static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                        static_cast<int>(second_of_day % 60 + (leap ? 1 : 0)));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (fraction == FractionStyle::kMillis) {
    // Truncates instead of rounding, so 999'999'999 gives .999 and never carries into the seconds.
    std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(nanos / 1'000'000));
    out += buffer;
  } else if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06d", static_cast<int>(nanos / 1'000));
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09d", static_cast<int>(nanos));
    }
    out += buffer;
  }
  out += offset_z ? "Z" : "+00:00";
  return out;
}

Result<SystemTime, std::string> parse_rfc3339(std::string_view text) {
  auto wide = parse_rfc3339_wide(text);
  if (!wide) return std::unexpected(wide.error());
  // A leap second counts as the first second of the next minute here.
  const std::int64_t seconds = wide->seconds + wide->nanos / kNanosPerSecond;
  const std::int64_t nanos = wide->nanos % kNanosPerSecond;
  // system_clock nanoseconds cover about 1678 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / kNanosPerSecond - 1;
  // The limit is one second inside the 64-bit range, which leaves room for the nanoseconds added
  // after the multiplication.
  if (seconds > kLimit || seconds < -kLimit) return std::unexpected(kOutOfRange);
  return SystemTime(std::chrono::nanoseconds(seconds * kNanosPerSecond + nanos));
}

Result<WideInstant, std::string> parse_rfc3339_wide(std::string_view text) {
  Scanner s(text);
  // A signed year has four or more digits; nine keep every instant's seconds well inside 64 bits.
  std::int64_t year_sign = 0;
  if (s.peek() == '+' || s.peek() == '-') {
    year_sign = s.peek() == '-' ? -1 : 1;
    s.advance();
  }
  auto year = s.digits(4);
  if (!year) return std::unexpected(year.error());
  std::int64_t year_value = *year;
  if (year_sign != 0) {
    int extra = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      // Four digits are already read, so five more make nine; leading zeros count too.
      if (++extra > 5) return std::unexpected(kOutOfRange);
      year_value = year_value * 10 + (s.peek() - '0');
      s.advance();
    }
    year_value *= year_sign;
  }
  // A fifth digit in an unsigned year fails here, as the '-' is expected right after four.
  if (auto r = s.expect('-', true); !r) return std::unexpected(r.error());
  auto month = s.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = s.expect('-', true); !r) return std::unexpected(r.error());
  auto day = s.digits(2);
  if (!day) return std::unexpected(day.error());

  if (s.at_end()) return std::unexpected(kTooShort);
  char sep = s.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(kInvalid);
  s.advance();

  auto hour = s.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = s.expect(':', true); !r) return std::unexpected(r.error());
  auto minute = s.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = s.expect(':', true); !r) return std::unexpected(r.error());
  auto second = s.digits(2);
  if (!second) return std::unexpected(second.error());

  std::int64_t nanos = 0;
  if (s.peek() == '.') {
    s.advance();
    int count = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (s.peek() - '0');
        ++count;
      }
      s.advance();
    }
    // A '.' needs at least one digit after it.
    if (count == 0) return std::unexpected(s.at_end() ? kTooShort : kInvalid);
    // Scales a short fraction to nanoseconds: ".5" reads as 5 with count 1, and eight
    // multiplications make it 500'000'000.
    for (; count < 9; ++count) nanos *= 10;
  }

  s.skip_spaces();
  if (s.at_end()) return std::unexpected(kTooShort);
  std::int64_t offset_minutes = 0;
  if (s.consume("z", true) || s.consume("utc", true)) {
    offset_minutes = 0;
  } else {
    int sign;
    if (s.peek() == '+') {
      sign = 1;
      s.advance();
    } else if (s.peek() == '-') {
      sign = -1;
      s.advance();
    } else if (s.consume("\xE2\x88\x92", false)) {  // U+2212 minus sign
      sign = -1;
    } else {
      return std::unexpected(kInvalid);
    }
    auto off_hour = s.digits(2);
    if (!off_hour) return std::unexpected(off_hour.error());
    while (s.peek() == ':' || s.peek() == ' ' || s.peek() == '\t') s.advance();
    auto off_minute = s.digits(2);
    if (!off_minute) return std::unexpected(off_minute.error());
    if (*off_hour > 23 || *off_minute > 59) return std::unexpected(kOutOfRange);
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  }
  // White space is skipped before the offset but not after it, so a trailing space is an error.
  if (!s.at_end()) return std::unexpected(kTooLong);

  // The month is tested before days_in_month is called, and the short-circuit keeps a bad month
  // out of its table.
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(year_value, *month) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::unexpected(kOutOfRange);
  }
  // A leap second (:60) is second 59 with a whole extra second of nanoseconds.
  const bool leap = *second == 60;
  std::int64_t days = days_from_civil(year_value, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Local time minus the offset gives UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600, or 0. A leap
  // second stays on 59 here and its extra second goes into the nanoseconds.
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + (leap ? 59 : *second) - offset_minutes * 60;
  return WideInstant{seconds, static_cast<std::uint32_t>(nanos + (leap ? kNanosPerSecond : 0))};
}

}  // namespace travik
