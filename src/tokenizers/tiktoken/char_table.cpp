// The class table, filled by running each class as a regex over every code point.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "tokenizers/normalized.h"
#include "tokenizers/tiktoken/char_table_internal.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

constexpr char32_t kCodePoints = 0x110000;

// Sets `bit` in classes[cp] for every code point the class (a pattern matching one character) matches.
// The code points are laid out as one text, offsets remembered, and the class run over it as `class++`.
void mark(std::vector<std::uint8_t>& classes, std::string_view class_pattern, std::uint8_t bit, const std::string& text,
          const std::vector<std::uint32_t>& offsets) {
  const std::string pattern = translate_pattern(class_pattern) + "++";
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &error_offset, nullptr);
  if (code == nullptr) return;  // never for these fixed classes; the hand-run split then finds no such character
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  // offsets[i] is where code point cps[i] starts; map a byte offset back by binary search.
  const auto index_of = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), offset) - offsets.begin());
  };
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t from = 0;
  while (from < text.size() && pcre2_match(code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, data, nullptr) > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    for (std::size_t idx = index_of(ovector[0]); idx < offsets.size() && offsets[idx] < ovector[1]; ++idx) {
      classes[idx] |= bit;
    }
    from = ovector[1];
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}

}  // namespace

const CharTable& CharTable::get() {
  static const CharTable table = [] {
    // Every code point of the planes that have characters (0-3 and 14) but the surrogates, which UTF-8 cannot
    // hold. Planes 4-13 have no characters and 15-16 only private use, so no class holds them: their classes
    // stay empty, as do the surrogates'.
    std::string text;
    text.reserve(4 * kCodePoints);
    std::vector<std::uint32_t> offsets;
    offsets.reserve(kCodePoints);
    std::vector<char32_t> points;
    points.reserve(kCodePoints);
    for (char32_t cp = 0; cp < kCodePoints; ++cp) {
      if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x40000 && cp < 0xE0000) || cp >= 0xF0000) continue;
      offsets.push_back(static_cast<std::uint32_t>(text.size()));
      points.push_back(cp);
      append_utf8(text, cp);
    }
    std::vector<std::uint8_t> found(points.size(), 0);
    mark(found, R"(\p{L})", kLetter, text, offsets);
    mark(found, R"(\p{N})", kNumber, text, offsets);
    mark(found, R"(\s)", kSpace, text, offsets);
    mark(found, R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", kCapital, text, offsets);
    mark(found, R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])", kSmall, text, offsets);

    std::vector<std::uint8_t> classes(kCodePoints, 0);
    for (std::size_t idx = 0; idx < points.size(); ++idx) classes[points[idx]] = found[idx];
    classes['\r'] |= kLineBreak;
    classes['\n'] |= kLineBreak;

    CharTable out;
    std::map<std::vector<std::uint8_t>, std::uint16_t> seen;
    for (char32_t block = 0; block < kCodePoints / 256; ++block) {
      std::vector<std::uint8_t> bytes(classes.begin() + block * 256, classes.begin() + block * 256 + 256);
      const auto [it, inserted] = seen.try_emplace(std::move(bytes), static_cast<std::uint16_t>(seen.size()));
      if (inserted) out.blocks_.insert(out.blocks_.end(), it->first.begin(), it->first.end());
      out.stage_.push_back(it->second);
    }
    return out;
  }();
  return table;
}

}  // namespace travik::tokenizers::tiktoken
