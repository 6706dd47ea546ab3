/*
 * Trims white space from both ends of UTF-8 text by decoding one character at a time, forward from
 * the start and then backward from the end. The result is a view, so nothing is copied.
 */
#include "base/white_space.h"

#include <cstddef>

namespace travik {
namespace {

// Decodes the well-formed UTF-8 sequence starting at `at`; a stray byte decodes as itself.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(at);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + n > text.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    // Setting n to 1 also ends the loop, and the lead byte is then taken alone.
    if ((byte(at + k) & 0xC0) != 0x80) n = 1;
  }
  length = n;
  if (n == 1) return lead;
  // Keeps the payload bits of the lead byte: for E3 80 80 the mask is 0x0F, and the result is
  // U+3000.
  char32_t c = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(at + k) & 0x3F);
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    char32_t c = decode_at(text, start, length);
    // The decoded character must reach exactly to end; otherwise stray continuation bytes follow
    // it and trimming stops.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace travik
