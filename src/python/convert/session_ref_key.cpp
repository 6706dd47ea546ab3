// Parsing and formatting registry keys.
#include "python/convert/session_ref_key.h"

#include <fmt/format.h>

namespace travik::python::convert {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Text positions of the hyphens in the 36-character form: 8 digits come first, then each group of
// 4 plus its hyphen moves on by 5, giving 13, 18 and 23.
constexpr std::size_t kHyphenAt[] = {8, 13, 18, 23};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `offset` is where `digits` starts inside the caller's text, so positions in errors refer to the whole text.
Result<SessionRefKey, std::string> parse_digits(std::string_view digits, bool hyphenated, std::size_t offset) {
  SessionRefKey key{};
  std::size_t nibble = 0;
  // The length is not checked here: callers pass 32 digits, or 36 characters of which 4 are
  // hyphens, so exactly 32 digits fill the 16 bytes.
  for (std::size_t pos = 0; pos < digits.size(); ++pos) {
    const bool hyphen_slot =
        hyphenated && (pos == kHyphenAt[0] || pos == kHyphenAt[1] || pos == kHyphenAt[2] || pos == kHyphenAt[3]);
    if (hyphen_slot) {
      if (digits[pos] != '-') {
        return fail(fmt::format("invalid group: expected `-` at byte {}", offset + pos));
      }
      // A hyphen uses up a text position but no digit, which is why nibble is counted apart from
      // pos.
      continue;
    }
    const int value = hex_value(digits[pos]);
    if (value < 0) {
      return fail(fmt::format("invalid character at byte {}: expected a hexadecimal digit", offset + pos));
    }
    // The high digit comes first: for "a7" the byte becomes 10, then 10 << 4 | 7 = 167. This
    // relies on the key starting zeroed.
    key[nibble / 2] = static_cast<std::uint8_t>(key[nibble / 2] << 4 | value);
    ++nibble;
  }
  return key;
}

}  // namespace

Result<SessionRefKey, std::string> parse_session_ref_key(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text, false, 0);
    case 36: return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return fail(std::string("invalid braces: a 38-character key must be enclosed in `{` and `}`"));
      }
      // Offset 1 counts the opening brace, so a fault at inner position 8 is reported as byte 9.
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        return fail(std::string("invalid prefix: a 45-character key must start with `urn:uuid:`"));
      }
      // The prefix is 9 characters, which leaves the 36 of the hyphenated form.
      return parse_digits(text.substr(kUrnPrefix.size()), true, kUrnPrefix.size());
    default: return fail(fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::string format_session_ref_key(const SessionRefKey& key) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Indexes here are bytes, two digits each: hyphens before bytes 4, 6, 8 and 10 give
    // 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[key[i] >> 4];
    text += kDigits[key[i] & 0x0F];
  }
  return text;
}

}  // namespace travik::python::convert
