// The hand-run cl100k and o200k patterns cut text in any script exactly where the regex does: random texts of
// letters of every case class, marks, digits, spaces, apostrophes and punctuation from many scripts, emoji,
// characters newer than the regex engine's tables, and invalid UTF-8 that must hand the decision back.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/tiktoken_splits.h"
#include "tokenizers/normalized.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"
#include "tokenizers/tiktoken/split_patterns_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  travik::tokenizers::append_utf8(out, cp);
  return out;
}

using travik::testing::regex_pieces;
using travik::testing::split_pieces;

// Pieces cut by the character scan alone wherever it decides; `decided` counts those.
std::vector<std::string> scan_pieces(const SplitPattern& pattern, AsciiRules rules, std::string_view segment,
                                     std::size_t& decided) {
  return travik::testing::pieces_with(pattern, segment, [&](std::size_t pos) {
    const std::size_t end = unicode_match_end(CharTable::get(), rules, segment, pos);
    if (end != 0) ++decided;
    return end;
  });
}

struct Case {
  const char* name;
  std::string_view pattern;
  AsciiRules rules;
};
const Case kCases[] = {{"cl100k", kCl100kPattern, AsciiRules::Cl100k}, {"o200k", kO200kPattern, AsciiRules::O200k}};

// Checks one text three ways: the full split, the character scan alone, and the regex.
void check(const SplitPattern& pattern, AsciiRules rules, const std::string& text, std::size_t& decided,
           std::size_t& pieces, const char* name) {
  const auto expected = regex_pieces(pattern, text);
  pieces += expected.size();
  ASSERT_EQ(scan_pieces(pattern, rules, text, decided), expected) << name << " scan on \"" << text << "\"";
  ASSERT_EQ(split_pieces(pattern, text), expected) << name << " split on \"" << text << "\"";
}

TEST(UnicodeSplit, CutsWhereTheRegexCutsInEveryScript) {
  std::vector<std::string> atoms = {
      "a", "Z", "s", "S", "t", "l", "L", "e", "v", "r", "d", "m", "Hello", "WORLD", "camelCase", "0", "42", "123", " ",
      " ", "  ", "\t", "\n", "\r", "\r\n", "\v", "'", "'", "'s", "'LL", "'ve", "'Re", ".", ",", "/", "//", "-", "(",
      "\"", "#", "...",
      // Latin, Greek, Cyrillic, Armenian, Georgian in both cases; a titlecase digraph; modifier letters (Lm)
      "é", "É", "ß", "ǅ", "α", "Ω", "д", "Д", "ա", "Ա", "ა", "ʰ", "ー", "々",
      // CJK, kana, Hangul, Arabic, Hebrew, Thai, Devanagari with its vowel signs (marks)
      "日", "本語", "の", "テキスト", "한국어", "عربى", "שלום", "ไทย", "क", "ि", "्",
      // combining marks, alone and after letters; variation selector; zero-width joiner and space (not White_Space)
      "\xCC\x81", "e\xCC\x81", "E\xCC\x88", "\xEF\xB8\x8F", "\xE2\x80\x8D", "\xE2\x80\x8B",
      // emoji and symbols, a skin tone modifier, letters outside the BMP (Lo, math Lu and Ll)
      "😀", "👍🏽", "€", "©", "𠀀", "𝐀", "𝐚",
      // digits and numbers of other scripts: Arabic-Indic, superscript, Roman numerals, fullwidth, fractions
      "٣", "²", "Ⅻ", "ⅻ", "０", "½",
      // spaces: NEL, no-break, ogham, en quad, line and paragraph separators, narrow no-break, ideographic;
      // the Mongolian vowel separator, which is not White_Space
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE3\x80\x80", "\xE1\xA0\x8E",
      // CJK and other punctuation, curly apostrophe, a long s and the Kelvin sign (fold to ASCII letters)
      "。", "、", "，", "！", "「", "」", "’", "ſ", "K",
      // characters newer than the regex engine's own tables (a capital, a small letter, a letter, a mark)
      "\xE1\xB2\x89", "\xF0\x90\xB5\xB0", "\xF0\x9E\x97\x90", "\xE0\xA2\x97",
      // invalid UTF-8: stray bytes, a cut sequence, an overlong form, a surrogate, past U+10FFFF
      "\xFF", "\x80", "\xE6\x97", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  const std::size_t valid = atoms.size() - 6;
  for (const auto& c : kCases) {
    auto pattern = SplitPattern::compile(c.pattern);
    ASSERT_TRUE(pattern);
    std::mt19937_64 rng(c.pattern.size());
    std::size_t decided = 0;
    std::size_t pieces = 0;
    for (int round = 0; round < 30000; ++round) {
      std::string text;
      const int count = 1 + static_cast<int>(rng() % 12);
      const std::size_t pool = round % 4 == 0 ? atoms.size() : valid;
      for (int i = 0; i < count; ++i) text += atoms[rng() % pool];
      check(*pattern, c.rules, text, decided, pieces, c.name);
      if (HasFatalFailure()) return;
    }
    // The scan, not the regex, decides almost every piece.
    EXPECT_GT(decided, pieces * 9 / 10) << c.name << ": " << decided << " of " << pieces;
  }
}

TEST(UnicodeSplit, CutsWhereTheRegexCutsOnAnyCodePoint) {
  // Code points drawn from all of Unicode, so every block of the class table is met; a few ASCII ones between.
  for (const auto& c : kCases) {
    auto pattern = SplitPattern::compile(c.pattern);
    ASSERT_TRUE(pattern);
    std::mt19937_64 rng(c.pattern.size() + 1);
    std::size_t decided = 0;
    std::size_t pieces = 0;
    for (int round = 0; round < 30000; ++round) {
      std::string text;
      const int count = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < count; ++i) {
        char32_t cp = 0;
        switch (rng() % 4) {
          case 0: cp = static_cast<char32_t>(rng() % 0x80); break;
          case 1: cp = static_cast<char32_t>(rng() % 0x3400); break;
          case 2: cp = static_cast<char32_t>(rng() % 0x10000); break;
          default: cp = static_cast<char32_t>(rng() % 0x110000); break;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = ' ';
        text += utf8(cp);
      }
      check(*pattern, c.rules, text, decided, pieces, c.name);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(decided, pieces * 9 / 10) << c.name << ": " << decided << " of " << pieces;
  }
}

}  // namespace
}  // namespace travik::tokenizers::tiktoken
