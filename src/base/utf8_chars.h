#pragma once
// Counting and cutting well-formed UTF-8 text by characters (Unicode scalar values): a character is a lead
// byte and the continuation bytes after it. Cuts never end inside a character.

#include <cstddef>
#include <string_view>

namespace travik {

inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The number of characters in the text.
inline std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += !is_utf8_continuation(byte);
  return count;
}

// The first `count` characters of the text (all of it when it has no more).
inline std::string_view utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_utf8_continuation(text[at])) continue;
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  return text;
}

// The longest start of the text of at most `max_bytes` bytes that does not end inside a character: the cut
// moves back past the continuation bytes that follow it.
inline std::string_view utf8_first_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

}  // namespace travik
