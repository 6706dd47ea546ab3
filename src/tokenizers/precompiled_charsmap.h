#pragma once
// The precompiled character map of sentencepiece models: a double-array trie of UTF-8 sequences and the pool
// of replacement strings it points into, stored base64 in tokenizer.json.
//
// Layout of the decoded blob (little-endian):
//   u32 trie_bytes                  size of the trie in bytes, a multiple of 4
//   u32 units[trie_bytes / 4]       the double array
//   char pool[]                     replacement strings, each ending with a NUL byte
// A unit holds a label (low 8 bits, plus bit 31 for non-leaves), a leaf flag (bit 8) and an offset to its
// children (bits 10-31, shifted left by 8 more when bit 9 is set); a leaf unit's low 31 bits are a pool offset.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/error.h"

namespace travik::tokenizers {

class Normalizer;

class PrecompiledCharsmap {
 public:
  static TokenizerResult<PrecompiledCharsmap> from_base64(std::string_view text);
  static TokenizerResult<PrecompiledCharsmap> from_bytes(std::string_view blob);

  // The replacement of the shortest key that starts `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string pool_;
};

std::unique_ptr<Normalizer> make_precompiled_normalizer(PrecompiledCharsmap map);

}  // namespace travik::tokenizers
