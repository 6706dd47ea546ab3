/*
 * Rewrites text by looking up pieces of it in a double-array trie whose leaves point at
 * replacement strings. Decoding turns base64 into bytes, then into trie units and a string pool,
 * and stops with an error when the sizes don't fit. The normalizer cuts the text into grapheme
 * clusters, looks up a short cluster whole, and otherwise goes through it character by character,
 * keeping characters that have no match. Output characters carry the spans of the input characters
 * they replace, so alignment survives.
 */
#include "tokenizers/precompiled_charsmap.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

namespace {

bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Bit 31 stays in the result, so a unit with that bit set can't equal a key byte (0 to 255) and
// the walk in transform stops there.
std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 9 moved down by 6 gives a shift of 8 or 0: unit 0x600 has bits 9 and 10 set, so the result
// is 1 << 8 = 256.
std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

TokenizerResult<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail(TokenizerError::load("`precompiled_charsmap` is not valid base64"));
  return from_bytes(*bytes);
}

TokenizerResult<PrecompiledCharsmap> PrecompiledCharsmap::from_bytes(std::string_view blob) {
  if (blob.size() < 4) return fail(TokenizerError::load("precompiled charsmap is truncated: no trie size"));
  std::uint32_t trie_bytes = 0;
  // Goes from the highest byte down: 10 02 00 00 (hex) gives 0x210, or 528. The unsigned cast
  // keeps bytes from 0x80 up from sign-extending into the higher bits.
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
  if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
    return fail(TokenizerError::load("precompiled charsmap is truncated: trie of " + std::to_string(trie_bytes) +
                                     " bytes in a blob of " + std::to_string(blob.size())));
  }
  // transform reads units_[0] before its first bounds check, so a map built here needs at least
  // one unit.
  if (trie_bytes == 0) return fail(TokenizerError::load("precompiled charsmap has an empty trie"));
  PrecompiledCharsmap map;
  map.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + k]);
    map.units_[i] = u;
  }
  map.pool_.assign(blob.substr(4 + trie_bytes));
  return map;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  // Every position read is checked: a hostile trie can point anywhere.
  const std::size_t n = units_.size();
  std::size_t node = 0;
  std::uint32_t unit = units_[node];
  node ^= offset(unit);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    // XOR with zero would leave node at the base of the children instead of moving it to a child.
    if (c == 0) return std::nullopt;
    node ^= c;
    if (node >= n) return std::nullopt;
    unit = units_[node];
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
    if (node >= n) return std::nullopt;
    // The first leaf wins and the rest of the chunk goes unread: with keys "a" and "ab", the chunk
    // "ab" yields the replacement of "a".
    if (has_leaf(unit)) {
      const std::uint32_t start = value(units_[node]);
      if (start >= pool_.size()) return std::nullopt;
      const void* nul = std::memchr(pool_.data() + start, 0, pool_.size() - start);
      if (nul == nullptr) return std::nullopt;
      // The view points into pool_, so it must not outlive the map. It is empty when start lands
      // on a NUL, which is still a match and makes the normalizer drop the input.
      return std::string_view(pool_.data() + start, static_cast<const char*>(nul) - (pool_.data() + start));
    }
  }
  return std::nullopt;
}

namespace {

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}

  TokenizerResult<void> normalize(NormalizedString& s) const override {
    const std::string& text = s.text();
    if (text.empty()) return {};
    const std::vector<AlignedChar> chars = s.chars();
    // Byte position of every character, to cut graphemes out of the text.
    std::vector<std::size_t> starts;
    starts.reserve(chars.size() + 1);
    for (std::size_t pos = 0; pos < text.size();) {
      starts.push_back(pos);
      next_utf8(text, pos);
    }
    // The closing entry lets starts[last] and starts[k + 1] work for the final character too.
    starts.push_back(text.size());

    std::vector<AlignedChar> out;
    out.reserve(chars.size());
    // Replacement character k stands for input character k (the last one for any extra); inputs left over
    // count as removed.
    auto emit = [&](std::string_view replacement, std::size_t first, std::size_t last) {
      std::size_t pos = 0;
      for (std::size_t k = 0; pos < replacement.size(); ++k) {
        // For characters [4, 6) and a three-character replacement, the spans come from 4, 5 and 5.
        // The range must not be empty, or last - first - 1 would wrap.
        out.push_back({next_utf8(replacement, pos), chars[first + std::min(k, last - first - 1)].span});
      }
    };
    for (auto [first, last] : graphemes(chars)) {
      const std::string_view grapheme(text.data() + starts[first], starts[last] - starts[first]);
      // The limit counts bytes, not characters: "e" plus a two-byte combining accent is 3 bytes
      // and is tried whole.
      if (grapheme.size() < 6) {
        if (auto r = map_.transform(grapheme)) {
          emit(*r, first, last);
          continue;
        }
      }
      for (std::size_t k = first; k < last; ++k) {
        const std::string_view one(text.data() + starts[k], starts[k + 1] - starts[k]);
        if (auto r = map_.transform(one)) {
          emit(*r, k, k + 1);
        } else {
          out.push_back(chars[k]);
        }
      }
    }
    // Assigned only after the loop, since the lookups read views of the text obtained from s.
    s.assign(out);
    return {};
  }

 private:
  // Extended grapheme clusters as [first, last) character indices.
  static std::vector<std::pair<std::size_t, std::size_t>> graphemes(const std::vector<AlignedChar>& chars) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool simple = true;  // ASCII without carriage returns: every character is a cluster of its own
    // A carriage return rules out the shortcut because CR LF forms a single cluster.
    for (const auto& ch : chars) simple = simple && ch.c < 0x80 && ch.c != '\r';
    if (simple) {
      for (std::size_t i = 0; i < chars.size(); ++i) out.emplace_back(i, i + 1);
      return out;
    }
    icu::UnicodeString u;
    std::vector<std::size_t> unit_to_char;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      u.append(static_cast<UChar32>(chars[i].c));
      // A character takes one or two UTF-16 units, and resize fills the new slots with its index:
      // "a", U+1F600, "b" gives {0, 1, 1, 2}, and the end entry adds 3.
      unit_to_char.resize(static_cast<std::size_t>(u.length()), i);
    }
    unit_to_char.push_back(chars.size());
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> made(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    // Each call works on its own clone, because an iterator holds its text and position; the
    // shared prototype is built just once.
    std::unique_ptr<icu::BreakIterator> it(prototype ? prototype->clone() : nullptr);
    if (!it) {
      for (std::size_t i = 0; i < chars.size(); ++i) out.emplace_back(i, i + 1);
      return out;
    }
    it->setText(u);
    std::int32_t prev = it->first();
    for (std::int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) {
      // Boundaries are UTF-16 offsets. In the example above, 0, 1, 3, 4 become the character
      // ranges [0, 1), [1, 2) and [2, 3).
      out.emplace_back(unit_to_char[static_cast<std::size_t>(prev)], unit_to_char[static_cast<std::size_t>(next)]);
      prev = next;
    }
    return out;
  }

  PrecompiledCharsmap map_;
};

}  // namespace

std::unique_ptr<Normalizer> make_precompiled_normalizer(PrecompiledCharsmap map) {
  return std::make_unique<PrecompiledNormalizer>(std::move(map));
}

}  // namespace travik::tokenizers
