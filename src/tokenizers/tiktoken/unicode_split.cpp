// The split patterns of cl100k and o200k on UTF-8 text, alternative by alternative.
#include <cstdint>

#include "tokenizers/tiktoken/unicode_split_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

using C = CharTable;

// Undecided: the regex must look. (Inside the scan, a match of nothing is the start itself.)
constexpr std::size_t kUnknown = SIZE_MAX;

struct Char {
  char32_t cp = 0;
  std::uint8_t bits = 0;  // CharTable classes
  std::uint8_t len = 0;   // bytes; 0 past the end
  bool invalid = false;   // not valid UTF-8
};

class Reader {
 public:
  Reader(const CharTable& table, std::string_view text)
      : table_(table), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}
  std::size_t size() const { return n_; }

  // The character at byte offset i (i <= size()).
  Char at(std::size_t i) const {
    Char c;
    if (i >= n_) return c;
    const unsigned char b0 = p_[i];
    if (b0 < 0x80) {
      c.cp = b0;
      c.len = 1;
      c.bits = table_.at(b0);
      return c;
    }
    const std::size_t left = n_ - i;
    const auto cont = [&](std::size_t k) { return k < left && (p_[i + k] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      c.cp = (char32_t{b0} & 0x1F) << 6 | (p_[i + 1] & 0x3F);
      c.len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      const unsigned char b1 = p_[i + 1];
      // No overlong forms (E0 needs A0 or more) and no surrogates (ED needs 9F or less).
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return invalid(c);
      c.cp = (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (p_[i + 2] & 0x3F);
      c.len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      const unsigned char b1 = p_[i + 1];
      // No overlong forms (F0 needs 90 or more) and nothing past U+10FFFF (F4 needs 8F or less).
      if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return invalid(c);
      c.cp = (char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 | (char32_t{p_[i + 2]} & 0x3F) << 6 |
             (p_[i + 3] & 0x3F);
      c.len = 4;
    } else {
      return invalid(c);
    }
    c.bits = table_.at(c.cp);
    return c;
  }

 private:
  static Char invalid(Char c) {
    c.len = 1;
    c.invalid = true;
    return c;
  }
  const CharTable& table_;
  const unsigned char* p_;
  std::size_t n_;
};

// `[^\s\p{L}\p{N}]`: any other character.
bool is_other(const Char& c) { return c.len != 0 && !c.invalid && !(c.bits & (C::kSpace | C::kLetter | C::kNumber)); }
// `[^\r\n\p{L}\p{N}]`: the optional lead of a run of letters.
bool is_lead(const Char& c) {
  return c.len != 0 && !c.invalid && !(c.bits & (C::kLineBreak | C::kLetter | C::kNumber));
}

// The end of the run of characters having any of `bits` from i; kUnknown when bytes that are not UTF-8 end it.
std::size_t run_end(const Reader& r, std::size_t i, std::uint8_t bits) {
  for (;;) {
    const Char c = r.at(i);
    if (c.invalid) return kUnknown;
    if (c.len == 0 || !(c.bits & bits)) return i;
    i += c.len;
  }
}

char ascii_lower(char32_t cp) {
  return cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp);
}

// A contraction at i ("'s", "'ll", ...: either case): its end; i when there is none; kUnknown when a character
// outside ASCII would decide (some fold to an ASCII letter).
std::size_t contraction_end(const Reader& r, std::size_t i) {
  if (i == kUnknown) return kUnknown;
  const Char quote = r.at(i);
  if (quote.len == 0 || quote.cp != '\'') return i;
  const Char c1 = r.at(i + 1);
  if (c1.len == 0) return i;
  if (c1.cp >= 0x80 || c1.invalid) return kUnknown;
  const char first = ascii_lower(c1.cp);
  if (first == 's' || first == 'd' || first == 'm' || first == 't') return i + 2;
  if (first != 'l' && first != 'v' && first != 'r') return i;
  const Char c2 = r.at(i + 2);
  if (c2.len == 0) return i;
  if (c2.cp >= 0x80 || c2.invalid) return kUnknown;
  const char second = ascii_lower(c2.cp);
  if ((first == 'l' && second == 'l') || ((first == 'v' || first == 'r') && second == 'e')) return i + 3;
  return i;
}

// `\p{N}{1,3}` at a digit.
std::size_t digits_end(const Reader& r, std::size_t pos) {
  std::size_t end = pos;
  for (int k = 0; k < 3; ++k) {
    const Char c = r.at(end);
    if (c.invalid) return kUnknown;
    if (!(c.bits & C::kNumber) || c.len == 0) return end;
    end += c.len;
  }
  return end;
}

// `[^\s\p{L}\p{N}]+` from start, then as many line breaks (and "/" for o200k) as follow.
std::size_t other_end(const Reader& r, std::size_t start, bool slash_in_tail) {
  std::size_t end = start;
  for (Char c = r.at(end); is_other(c); c = r.at(end)) end += c.len;
  for (;;) {
    const Char c = r.at(end);
    if (c.invalid) return kUnknown;
    if (c.len == 0 || !((c.bits & C::kLineBreak) || (slash_in_tail && c.cp == '/'))) return end;
    end += c.len;
  }
}

// A run of white space at pos, ended by the given rules: cl100k takes a run that ends the segment whole
// (`\s++$`) before looking for a line break; o200k looks for line breaks first (`\s*[\r\n]+`).
std::size_t space_end(const Reader& r, std::size_t pos, bool cl100k) {
  std::size_t run = pos;
  std::size_t last = pos;  // start of the run's last character
  std::size_t line_break = kUnknown;
  std::size_t count = 0;
  for (Char c = r.at(run); c.len != 0 && !c.invalid && (c.bits & C::kSpace); c = r.at(run)) {
    if (c.bits & C::kLineBreak) line_break = run;
    last = run;
    run += c.len;
    ++count;
  }
  if (r.at(run).invalid) return kUnknown;
  if (cl100k && run == r.size()) return run;
  if (line_break != kUnknown) return line_break + 1;
  if (run == r.size()) return run;  // `\s+(?!\S)` at the end
  if (count >= 2) return last;      // `\s+(?!\S)` leaves the last space to the next piece
  return run;                       // `\s` or `\s+`: one character
}

std::size_t cl100k_end(const Reader& r, std::size_t pos) {
  const Char c0 = r.at(pos);
  if (c0.invalid) return kUnknown;
  // '(?i:[sdmt]|ll|ve|re)
  if (const std::size_t end = contraction_end(r, pos); end != pos) return end;
  // [^\r\n\p{L}\p{N}]?+\p{L}++ : the possessive lead is never given back.
  if (c0.bits & C::kLetter) return run_end(r, pos, C::kLetter);
  if (is_lead(c0)) {
    const Char c1 = r.at(pos + c0.len);
    if (c1.invalid) return kUnknown;
    if (c1.len != 0 && (c1.bits & C::kLetter)) return run_end(r, pos + c0.len, C::kLetter);
  }
  if (c0.bits & C::kNumber) return digits_end(r, pos);
  //  ?[^\s\p{L}\p{N}]++[\r\n]*+
  if (c0.cp == ' ') {
    const Char c1 = r.at(pos + 1);
    if (c1.invalid) return kUnknown;
    if (is_other(c1)) return other_end(r, pos + 1, false);
  }
  if (is_other(c0)) return other_end(r, pos, false);
  return space_end(r, pos, true);
}

// Not a match of a letter alternative from this start (the lead, if any, already taken).
constexpr std::size_t kNoMatch = SIZE_MAX - 1;

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from s. The capitals give back characters until
// a small one can start: the last character of the capitals' run (or the one just after it) that is small.
std::size_t small_after_capitals(const Reader& r, std::size_t s) {
  std::size_t small = kNoMatch;
  std::size_t i = s;
  for (;;) {
    const Char c = r.at(i);
    if (c.invalid) return kUnknown;
    if (c.len == 0) break;
    if (c.bits & C::kSmall) small = i;
    if (!(c.bits & C::kCapital)) break;
    i += c.len;
  }
  if (small == kNoMatch) return kNoMatch;
  return run_end(r, small, C::kSmall);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from s.
std::size_t capitals_then_small(const Reader& r, std::size_t s) {
  const Char c = r.at(s);
  if (c.invalid) return kUnknown;
  if (c.len == 0 || !(c.bits & C::kCapital)) return kNoMatch;
  const std::size_t capitals = run_end(r, s, C::kCapital);
  return capitals == kUnknown ? kUnknown : run_end(r, capitals, C::kSmall);
}

std::size_t o200k_end(const Reader& r, std::size_t pos) {
  const Char c0 = r.at(pos);
  if (c0.invalid) return kUnknown;
  // The two letter alternatives, each with its optional lead taken first, then a contraction.
  const bool lead = is_lead(c0);
  if (lead || (c0.bits & C::kLetter)) {
    const std::size_t after = pos + c0.len;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const bool with_lead = attempt % 2 == 0;
      if (with_lead && !lead) continue;
      const std::size_t start = with_lead ? after : pos;
      const std::size_t end = attempt < 2 ? small_after_capitals(r, start) : capitals_then_small(r, start);
      if (end == kUnknown) return kUnknown;
      if (end != kNoMatch) return contraction_end(r, end);
    }
    if (c0.bits & C::kLetter) return kUnknown;  // a letter in neither case class: let the regex decide
  }
  if (c0.bits & C::kNumber) return digits_end(r, pos);
  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
  if (c0.cp == ' ') {
    const Char c1 = r.at(pos + 1);
    if (c1.invalid) return kUnknown;
    if (is_other(c1)) return other_end(r, pos + 1, true);
  }
  if (is_other(c0)) return other_end(r, pos, true);
  return space_end(r, pos, false);
}

}  // namespace

std::size_t unicode_match_end(const CharTable& table, AsciiRules rules, std::string_view segment, std::size_t pos) {
  const Reader reader(table, segment);
  std::size_t end = kUnknown;
  switch (rules) {
    case AsciiRules::Cl100k: end = cl100k_end(reader, pos); break;
    case AsciiRules::O200k: end = o200k_end(reader, pos); break;
    case AsciiRules::None: break;
  }
  return end == kUnknown || end == kNoMatch || end <= pos ? 0 : end;
}

}  // namespace travik::tokenizers::tiktoken
