// The split patterns' `\p{..}` classes match the general categories of Unicode 16.0 whatever Unicode version
// PCRE2's tables have: characters that joined a category after PCRE2's version are let in, and characters a newer
// version gave a category (new ones, or ones moved from another) are kept out, alone, in classes and in negated
// classes, unless another item of the class names them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/tiktoken_splits.h"
#include "tokenizers/normalized.h"
#include "tokenizers/tiktoken/split_pattern_internal.h"
#include "tokenizers/tiktoken/split_patterns_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

struct Char {
  char32_t cp;
  std::string_view category;  // under Unicode 16.0; "Cn" for unassigned
};

// Characters whose category differs between the Unicode versions PCRE2 ships with, and steady ones beside them.
constexpr Char kChars[] = {
    {0x0295, "Ll"},   // Lo from Unicode 17
    {0x088F, "Cn"},   // Lo from 17
    {0x1ACF, "Cn"},   // Mn from 17
    {0xA7CE, "Cn"},   // Lu from 17
    {0xA7CF, "Cn"},   // Ll from 17
    {0xA7F1, "Cn"},   // Lm from 17
    {0x11DE0, "Cn"},  // Nd from 17
    {0x16FF4, "Cn"},  // Nl from 17
    {0x2B96, "Cn"},   // So from 17
    {0x1C89, "Lu"},   // new in 16
    {0x1C8A, "Ll"},   // new in 16
    {0x10D4E, "Lm"},  // new in 16
    {0x31350, "Lo"},  // new in 15
    {0x10D40, "Nd"},  // new in 16
    {0x0897, "Mn"},   // new in 16
    {'A', "Lu"},     {'a', "Ll"},    {0x01C5, "Lt"}, {0x02B0, "Lm"}, {0x05D0, "Lo"}, {0x0300, "Mn"},
    {'7', "Nd"},     {0x2160, "Nl"}, {'!', "Po"},    {' ', "Zs"},    {'\r', "Cc"},   {0x0378, "Cn"},
};

bool in(std::string_view category, std::string_view property) {
  return property.size() == 1 ? category[0] == property[0] : category == property;
}

struct Class {
  std::string_view pattern;
  bool negated;
  std::vector<std::string_view> properties;
  std::vector<char32_t> others;  // the class's items that are not properties
};

const std::vector<Class>& classes() {
  static const std::vector<Class> table = {
      {R"(\p{L})", false, {"L"}, {}},
      {R"(\p{N})", false, {"N"}, {}},
      {R"(\p{M})", false, {"M"}, {}},
      {R"(\p{Lu})", false, {"Lu"}, {}},
      {R"(\p{Ll})", false, {"Ll"}, {}},
      {R"(\p{Lm})", false, {"Lm"}, {}},
      {R"(\p{Lo})", false, {"Lo"}, {}},
      {R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", false, {"Lu", "Lt", "Lm", "Lo", "M"}, {}},
      {R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])", false, {"Ll", "Lm", "Lo", "M"}, {}},
      {R"([^\r\n\p{L}\p{N}])", true, {"L", "N"}, {'\r', '\n'}},
      {R"([^\s\p{L}\p{N}])", true, {"L", "N"}, {' ', '\r'}},
      // An item beside the properties that names a character a newer version moved into one of them.
      {R"([\x{88F}\p{Lo}])", false, {"Lo"}, {0x088F}},
      {R"([^\x{88F}\p{Lo}])", true, {"Lo"}, {0x088F}},
      {R"([\p{L}\p{Lo}])", false, {"L", "Lo"}, {}},
  };
  return table;
}

bool wanted(const Class& cls, const Char& ch) {
  bool member = false;
  for (const auto property : cls.properties) member = member || in(ch.category, property);
  for (const auto other : cls.others) member = member || other == ch.cp;
  return member != cls.negated;
}

TEST(SplitPatternCategories, ClassesMatchUnicode16) {
  for (const auto& cls : classes()) {
    for (const char* suffix : {"", "++", "{1,3}+"}) {
      const std::string pattern = std::string(cls.pattern) + suffix;
      auto compiled = SplitPattern::compile(pattern);
      ASSERT_TRUE(compiled.has_value()) << pattern << ": " << compiled.error();
      for (const auto& ch : kChars) {
        std::string text;
        append_utf8(text, ch.cp);
        const auto match = compiled->next_match(text, 0);
        const bool matched = match.start == 0 && match.end == text.size();
        EXPECT_EQ(matched, wanted(cls, ch))
            << pattern << " at U+" << std::hex << static_cast<std::uint32_t>(ch.cp) << " (" << ch.category << ")";
      }
    }
  }
}

// The hand-run splitter's character table is built from the same rewritten classes as the regex.
TEST(SplitPatternCategories, MovedLetterSplitsAsUnicode16) {
  // U+0295 is a small letter in Unicode 16 (another kind of letter from 17, which may lead capitals): it is a
  // word of its own before "Ab", by the regex and by the hand-run scan.
  auto compiled = SplitPattern::compile(kO200kPattern);
  ASSERT_TRUE(compiled.has_value());
  const std::string text =
      "\xca\x95"
      "Ab";
  const std::vector<std::string> expected = {"\xca\x95", "Ab"};
  EXPECT_EQ(travik::testing::regex_pieces(*compiled, text), expected);
  EXPECT_EQ(travik::testing::split_pieces(*compiled, text), expected);
}

}  // namespace
}  // namespace travik::tokenizers::tiktoken
