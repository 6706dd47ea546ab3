#pragma once
// CharTable: the character classes the cl100k and o200k split patterns test, for every code point, read once
// from the regex engine itself (the same translated classes the patterns compile to), so a hand-run split
// agrees with the regex on every character by construction.
#include <cstdint>
#include <vector>

namespace travik::tokenizers::tiktoken {

class CharTable {
 public:
  enum : std::uint8_t {
    kLetter = 1,      // \p{L}
    kNumber = 2,      // \p{N}
    kSpace = 4,       // \s (White_Space)
    kCapital = 8,     // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
    kSmall = 16,      // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
    kLineBreak = 32,  // \r or \n
  };

  // Built on first use; shared read-only afterwards.
  static const CharTable& get();

  std::uint8_t at(char32_t cp) const { return blocks_[std::size_t{stage_[cp >> 8]} << 8 | (cp & 0xFF)]; }

 private:
  CharTable() = default;
  std::vector<std::uint16_t> stage_;  // per 256 code points: the index of its block
  std::vector<std::uint8_t> blocks_;  // distinct blocks of 256 classes
};

}  // namespace travik::tokenizers::tiktoken
