#pragma once
// The published OpenAI encodings this build knows: split pattern, special tokens and the rank file each needs.
// Patterns and special tokens are small and compiled in; only the rank files are looked up at run time.

#include <cstdint>
#include <span>
#include <string_view>

namespace travik::tokenizers::tiktoken {

struct SpecialToken {
  std::string_view text;
  std::uint32_t rank;
};

struct EncodingSpec {
  std::string_view name;
  // Pattern that splits text into pieces before merging, in the regex dialect the encodings were published in
  // (see split_pattern.h for how it is run).
  std::string_view pattern;
  std::span<const SpecialToken> special_tokens;
  // The rank file (`<rank_file>.tiktoken`) and its SHA-256; several encodings share one file. Empty when no
  // rank data is available for the encoding.
  std::string_view rank_file;
  std::string_view rank_file_sha256;
};

// The spec of an encoding by name, or nullptr when the name is not a known encoding.
const EncodingSpec* find_encoding_spec(std::string_view name);

inline constexpr std::size_t kEncodingCount = 7;

// Every known encoding (kEncodingCount of them), in a fixed order.
std::span<const EncodingSpec> all_encoding_specs();

}  // namespace travik::tokenizers::tiktoken
