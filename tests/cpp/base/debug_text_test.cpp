// Debug-form texts used by __repr__s and reader messages.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <vector>

#include "base/debug_text.h"

namespace travik {
namespace {

TEST(DebugText, QuotedStrings) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"\t\r", "\"\\t\\r\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xC2\xA0", "\"\\u{a0}\""},
      {"\xE2\x80\x8B", "\"\\u{200b}\""},
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.input), c.expected) << c.input;
}

TEST(DebugText, OptionalsAndBooleans) {
  EXPECT_EQ(debug_optional(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_optional(std::optional<float>(0.7f), [](float v) { return debug_float_text(v); }), "Some(0.7)");
  EXPECT_EQ(debug_bool(true), "true");
  EXPECT_EQ(debug_bool(false), "false");
}

TEST(DebugText, QuotedLists) {
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{"a"}), "[\"a\"]");
  // Elements are escaped one by one, so the quote inside the second cannot be read as its end.
  EXPECT_EQ(debug_quoted_list(std::vector<std::string_view>{"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

}  // namespace
}  // namespace travik
