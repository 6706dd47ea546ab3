/*
 * Feeds a table of byte strings to the UTF-8 validator and compares each verdict with the expected
 * flag, covering boundary code points, truncated sequences, overlong forms and surrogates.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace {

TEST(Utf8, ValidityTable) {
  // The final row passes its length explicitly, because a plain literal would end at the NUL byte
  // and test only "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
      {"\xF0\x9F\x91\x8D", true},          // U+1F44D
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"\xC3", false},  // truncated
      {"\xE6\x97", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xC3(", false},           // bad continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(travik::valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

}  // namespace
