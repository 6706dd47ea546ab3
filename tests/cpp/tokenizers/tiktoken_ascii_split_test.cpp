// The hand-run cl100k and o200k patterns cut text exactly where the regex does: random texts of ASCII letters,
// digits, spaces, line breaks, apostrophes and punctuation, mixed with bytes outside ASCII that must hand the
// decision back to the regex (letters, a long s that folds to "s", Unicode spaces and digits, invalid UTF-8).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/tiktoken_splits.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"
#include "tokenizers/tiktoken/split_patterns_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

using travik::testing::regex_pieces;
using travik::testing::split_pieces;

TEST(AsciiSplit, KnownPatternsOnly) {
  EXPECT_EQ(ascii_rules_for(kCl100kPattern), AsciiRules::Cl100k);
  EXPECT_EQ(ascii_rules_for(kO200kPattern), AsciiRules::O200k);
  EXPECT_EQ(ascii_rules_for(kR50kPattern), AsciiRules::None);
}

TEST(AsciiSplit, CutsWhereTheRegexCuts) {
  const std::vector<std::string> atoms = {
      "a", "b", "Z", "Q", "s", "S", "t", "T", "d", "m", "l", "L", "v", "e", "E", "r", "re", "ve", "ll", "LL", "Hello",
      "WORLD", "camelCase", "0", "7", "123", "4567", " ", " ", " ", "  ", "\t", "\n", "\r", "\r\n", "\v", "\f", "'",
      "'", "'s", "'S", "'ll", "'Ve", "'re", ".", ",", "!", "?", "/", "//", "-", "_", "(", ")", "\"", "#", "$", "\x01",
      "\x7f", "...",
      // outside ASCII: a letter, a long s, NEL, no-break space, an ideographic space, a superscript digit,
      // a CJK letter, a combining mark, a curly apostrophe, and invalid UTF-8
      "\xC3\xA9", "\xC5\xBF", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "\xC2\xB2", "\xE6\x97\xA5", "\xCC\x81",
      "\xE2\x80\x99", "\xFF", "\x80"};
  for (const auto pattern_text : {kCl100kPattern, kO200kPattern}) {
    auto pattern = SplitPattern::compile(pattern_text);
    ASSERT_TRUE(pattern);
    std::mt19937_64 rng(pattern_text.size());
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      const int count = static_cast<int>(rng() % 14);
      // Most texts stay in ASCII, where the hand-run scan decides every piece.
      const std::size_t pool = round % 3 == 0 ? atoms.size() : atoms.size() - 11;
      for (int i = 0; i < count; ++i) text += atoms[rng() % pool];
      ASSERT_EQ(split_pieces(*pattern, text), regex_pieces(*pattern, text))
          << (pattern_text == kCl100kPattern ? "cl100k" : "o200k") << " on \"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace travik::tokenizers::tiktoken
