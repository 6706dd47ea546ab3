#pragma once
// Debug-form texts for __repr__s and reader messages: strings quoted and escaped the debug way
// ("a\"b\\c\n", \0, \t, \r, \u{1b} for other control and invisible characters), Some(..)/None,
// lists of texts, booleans, and float texts (see float_text.h).

#include <optional>
#include <string>
#include <string_view>

#include "base/float_text.h"

namespace travik {

// "text" with debug escapes. Bytes that are not valid UTF-8 are shown as U+FFFD, as a lossy decode would.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// ["a", "b"]: each text of `items` (strings or string views) quoted as debug_quoted does.
template <class Texts>
std::string debug_quoted_list(const Texts& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, item);
  }
  return out + "]";
}

inline std::string debug_bool(bool value) { return value ? "true" : "false"; }

// Some(<inner>) or None, the inner text made by `describe`.
template <class T, class Describe>
std::string debug_optional(const std::optional<T>& value, Describe&& describe) {
  if (!value) return "None";
  return "Some(" + std::string(describe(*value)) + ")";
}
inline std::string debug_optional(const std::optional<std::string>& value) {
  return debug_optional(value, [](const std::string& s) { return debug_quoted(s); });
}

}  // namespace travik
