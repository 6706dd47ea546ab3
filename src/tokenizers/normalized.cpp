/*
 * Keeps a text together with the range of original input behind each of its bytes, in two vectors
 * that must stay equally long. Text enters through the constructor, which aligns it to itself. A
 * stage then takes the code points with chars(), changes the list and hands it back to assign(),
 * or builds a new string with append(). Byte positions in the current text lead back to the input
 * through original_span().
 */
#include "tokenizers/normalized.h"

namespace travik::tokenizers {

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// `pos` must be below the length of `s`. It moves forward on every call, so loops over any input
// end.
char32_t next_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need = 0;
  char32_t c = 0;
  char32_t min = 0;
  // These lead-byte ranges leave out 0xC0, 0xC1 and everything from 0xF5, which cannot start a
  // valid sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (need > s.size() - pos - 1) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(pos + k);
    // Only the lead byte is skipped, so the byte that broke the sequence is read again: E2 41
    // gives U+FFFD and then "A".
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += need + 1;
  return c;
}

NormalizedString::NormalizedString(std::string_view original, std::uint32_t base) : text_(original) {
  align_.resize(text_.size());
  std::size_t pos = 0;
  while (pos < text_.size()) {
    const std::size_t start = pos;
    next_utf8(text_, pos);
    // Each byte of a character carries the range of the whole character: a two-byte "é" at base 10
    // gives {10, 12} twice. Any cut therefore reports whole characters.
    for (std::size_t i = start; i < pos; ++i) {
      align_[i] = {static_cast<std::uint32_t>(base + start), static_cast<std::uint32_t>(base + pos)};
    }
  }
}

std::vector<AlignedChar> NormalizedString::chars() const {
  std::vector<AlignedChar> out;
  out.reserve(text_.size());
  std::size_t pos = 0;
  while (pos < text_.size()) {
    const std::size_t start = pos;
    const char32_t c = next_utf8(text_, pos);
    out.push_back({c, {align_[start].start, align_[pos - 1].end}});
  }
  return out;
}

// Several code points may be appended with the same span, as when one character expands into more.
void NormalizedString::append(char32_t c, Span span) {
  const std::size_t before = text_.size();
  append_utf8(text_, c);
  align_.resize(text_.size(), span);
  for (std::size_t i = before; i < text_.size(); ++i) align_[i] = span;
}

void NormalizedString::assign(const std::vector<AlignedChar>& chars) {
  text_.clear();
  align_.clear();
  for (const auto& ch : chars) append(ch.c, ch.span);
}

// Both ends should lie on character boundaries, with `begin` not above `end` and `end` within the
// text; a split character would later read as U+FFFD.
NormalizedString NormalizedString::slice(std::size_t begin, std::size_t end) const {
  NormalizedString out;
  out.text_.assign(text_, begin, end - begin);
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(begin),
                    align_.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

Span NormalizedString::original_span(std::size_t begin, std::size_t end) const {
  // An empty or out-of-range request gives {0, 0}, and the test keeps `end - 1` from wrapping.
  if (begin >= end || end > align_.size()) return {};
  return {align_[begin].start, align_[end - 1].end};
}

}  // namespace travik::tokenizers
