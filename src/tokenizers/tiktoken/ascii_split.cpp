// The split patterns of cl100k and o200k on ASCII text, alternative by alternative.
#include <array>
#include <cstdint>

#include "tokenizers/tiktoken/ascii_split_internal.h"
#include "tokenizers/tiktoken/split_patterns_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

// Classes of an ASCII byte as the patterns see it: `\s` is 0x09-0x0D and the space, `\p{L}` the letters,
// `\p{N}` the digits; everything else is "other".
enum : std::uint8_t { kUpper = 1, kLower = 2, kDigit = 4, kSpace = 8, kLineBreak = 16, kOther = 32, kHigh = 64 };
constexpr std::uint8_t kLetter = kUpper | kLower;

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = kOther;
    if (c >= 0x80) bits = kHigh;
    else if (c >= 'A' && c <= 'Z') bits = kUpper;
    else if (c >= 'a' && c <= 'z') bits = kLower;
    else if (c >= '0' && c <= '9') bits = kDigit;
    else if (c == '\r' || c == '\n') bits = kSpace | kLineBreak;
    else if ((c >= 0x09 && c <= 0x0D) || c == ' ') bits = kSpace;
    classes[static_cast<std::size_t>(c)] = bits;
  }
  return classes;
}();

class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}
  std::size_t size() const { return text_.size(); }
  // The class of the byte at i; 0 past the end.
  std::uint8_t at(std::size_t i) const {
    return i < text_.size() ? kClasses[static_cast<unsigned char>(text_[i])] : std::uint8_t{0};
  }
  char lower_at(std::size_t i) const {
    const char c = text_[i];
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The first position at or after i whose class has none of `bits`.
  std::size_t skip(std::size_t i, std::uint8_t bits) const {
    while (i < text_.size() && (at(i) & bits)) ++i;
    return i;
  }

 private:
  std::string_view text_;
};

// Undecided: the regex must look. (Inside the scan, a match of nothing is `pos` itself.)
constexpr std::size_t kUnknown = SIZE_MAX;

// A contraction at i ("'s", "'ll", ...: either case): its end; i when there is none; kUnknown when a byte at
// or past 0x80 would decide. `short_ones` are the one-letter endings, `long_ones` the two-letter ones.
std::size_t contraction_end(const Scan& s, std::size_t i, std::string_view short_ones) {
  if (i >= s.size() || s.at(i) == 0 || !(s.at(i) & kOther) || s.lower_at(i) != '\'') return i;
  if (i + 1 >= s.size()) return i;
  if (s.at(i + 1) & kHigh) return kUnknown;
  const char first = s.lower_at(i + 1);
  if (short_ones.find(first) != std::string_view::npos) return i + 2;
  if (first != 'l' && first != 'v' && first != 'r') return i;
  if (i + 2 >= s.size()) return i;
  if (s.at(i + 2) & kHigh) return kUnknown;
  const char second = s.lower_at(i + 2);
  if ((first == 'l' && second == 'l') || ((first == 'v' || first == 'r') && second == 'e')) return i + 3;
  return i;
}

// `\p{N}{1,3}` at a digit.
std::size_t digits_end(const Scan& s, std::size_t pos) {
  std::size_t end = pos;
  while (end < pos + 3 && (s.at(end) & kDigit)) ++end;
  if (end < pos + 3 && (s.at(end) & kHigh)) return kUnknown;
  return end;
}

// ` ?[^\s\p{L}\p{N}]+` followed by as many bytes of `tail` (line breaks, and "/" for o200k) as there are.
std::size_t punctuation_end(const Scan& s, std::size_t pos, bool slash_in_tail) {
  std::size_t start = pos;
  if (s.at(pos) & kSpace) {
    if (s.lower_at(pos) != ' ') return pos;  // only a space may lead
    if (s.at(pos + 1) & kHigh) return kUnknown;
    if (!(s.at(pos + 1) & kOther)) return pos;
    start = pos + 1;
  }
  if (!(s.at(start) & kOther)) return pos;
  std::size_t end = s.skip(start, kOther);
  if (s.at(end) & kHigh) return kUnknown;
  while (end < s.size() && ((s.at(end) & kLineBreak) || (slash_in_tail && s.lower_at(end) == '/'))) ++end;
  return end;
}

// A run of white space at pos, ended by the given rules: cl100k takes a run that ends the segment whole
// (`\s++$`) before looking for a line break; o200k looks for line breaks first (`\s*[\r\n]+`).
std::size_t space_end(const Scan& s, std::size_t pos, bool cl100k) {
  const std::size_t run = s.skip(pos, kSpace);
  if (s.at(run) & kHigh) return kUnknown;
  if (cl100k && run == s.size()) return run;
  for (std::size_t k = run; k-- > pos;) {
    if (s.at(k) & kLineBreak) return k + 1;
  }
  if (run == s.size()) return run;     // `\s+(?!\S)` at the end
  if (run - pos >= 2) return run - 1;  // `\s+(?!\S)` leaves the last space to the next piece
  return pos + 1;                      // `\s` or `\s+`
}

std::size_t cl100k_end(const Scan& s, std::size_t pos) {
  const std::uint8_t first = s.at(pos);
  if (first & kHigh) return kUnknown;
  // '(?i:[sdmt]|ll|ve|re)
  if (const std::size_t end = contraction_end(s, pos, "sdmt"); end != pos) return end;
  // [^\r\n\p{L}\p{N}]?+\p{L}++ : the possessive lead is never given back.
  const std::size_t letters = (first & (kOther | kSpace)) && !(first & kLineBreak) ? pos + 1 : pos;
  if (s.at(letters) & kHigh) return kUnknown;
  if (s.at(letters) & kLetter) {
    const std::size_t end = s.skip(letters, kLetter);
    return s.at(end) & kHigh ? kUnknown : end;
  }
  if (first & kDigit) return digits_end(s, pos);
  if (first & kSpace) {
    const std::size_t end = punctuation_end(s, pos, false);
    if (end != pos) return end;
    return space_end(s, pos, true);
  }
  return punctuation_end(s, pos, false);
}

std::size_t o200k_end(const Scan& s, std::size_t pos) {
  const std::uint8_t first = s.at(pos);
  if (first & kHigh) return kUnknown;
  // [^\r\n\p{L}\p{N}]? then capitals and small letters, as both letter alternatives take them, then a
  // contraction: the first alternative when a small letter follows the capitals, else the second.
  const std::size_t letters = (first & (kOther | kSpace)) && !(first & kLineBreak) ? pos + 1 : pos;
  if (s.at(letters) & kHigh) return kUnknown;
  if (s.at(letters) & kLetter) {
    const std::size_t capitals = s.skip(letters, kUpper);
    if (s.at(capitals) & kHigh) return kUnknown;
    const std::size_t end = s.skip(capitals, kLower);
    if (s.at(end) & kHigh) return kUnknown;
    return contraction_end(s, end, "stmd");
  }
  if (first & kDigit) return digits_end(s, pos);
  if (first & kSpace) {
    const std::size_t end = punctuation_end(s, pos, true);
    if (end != pos) return end;
    return space_end(s, pos, false);
  }
  return punctuation_end(s, pos, true);
}

}  // namespace

AsciiRules ascii_rules_for(std::string_view pattern) {
  if (pattern == kCl100kPattern) return AsciiRules::Cl100k;
  if (pattern == kO200kPattern) return AsciiRules::O200k;
  return AsciiRules::None;
}

std::size_t ascii_match_end(AsciiRules rules, std::string_view segment, std::size_t pos) {
  const Scan scan(segment);
  std::size_t end = kUnknown;
  switch (rules) {
    case AsciiRules::Cl100k: end = cl100k_end(scan, pos); break;
    case AsciiRules::O200k: end = o200k_end(scan, pos); break;
    case AsciiRules::None: break;
  }
  return end == kUnknown || end <= pos ? 0 : end;
}

}  // namespace travik::tokenizers::tiktoken
