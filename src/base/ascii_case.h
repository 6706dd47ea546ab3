#pragma once
// ASCII-only case folding, for protocol tokens (header names, media types, schemes) whose case never matters
// and which are never anything but ASCII. Text for people goes through unicode_case.h instead.

#include <cstddef>
#include <string_view>

namespace travik {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compared in place, without a lowered copy of either side.
constexpr bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace travik
