#pragma once
// Piece lists of a split pattern for tests that hold the hand-run splitters against the regex.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/tiktoken/split_pattern_internal.h"

namespace travik::testing {

using tokenizers::tiktoken::SplitPattern;

// The pieces `decide(pos)` cuts wherever it returns an end (not 0), the regex's elsewhere; bytes that no match
// covers are pieces of their own, as SplitPattern::split gives them.
template <class Decide>
std::vector<std::string> pieces_with(const SplitPattern& pattern, std::string_view segment, Decide&& decide) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < segment.size()) {
    if (const std::size_t end = decide(pos); end != 0) {
      out.emplace_back(segment.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const auto m = pattern.next_match(segment, pos);
    if (m.start == std::string_view::npos) {
      out.emplace_back(segment.substr(pos));
      break;
    }
    if (m.start > pos) out.emplace_back(segment.substr(pos, m.start - pos));
    const std::size_t end = m.end > m.start ? m.end : m.start + 1;
    out.emplace_back(segment.substr(m.start, end - m.start));
    pos = end;
  }
  return out;
}

// The pieces of the regex alone.
inline std::vector<std::string> regex_pieces(const SplitPattern& pattern, std::string_view segment) {
  return pieces_with(pattern, segment, [](std::size_t) { return std::size_t{0}; });
}

// The pieces of the full split, hand-run where it can be.
inline std::vector<std::string> split_pieces(const SplitPattern& pattern, std::string_view segment) {
  std::vector<std::string> out;
  pattern.split(segment, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

}  // namespace travik::testing
