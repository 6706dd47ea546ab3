#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/utf8_chars.h"

namespace {

TEST(Utf8, ValidityTable) {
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
      {"0123456789abcdef\xFF", false},  // invalid bytes after whole words of ASCII
      {"0123456789abcde\xC3\xA9xyz12345678", true},
      {"01234567\xE6\x97\xA5"
       "89abcdefgh\x80",
       false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(travik::valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

// Pieces decoded one after the other give the text of the whole, wherever the cuts fall: a character split
// between pieces, even over three of them, comes out whole, and invalid bytes still become U+FFFD.
TEST(Utf8, CountsAndCutsByCharacter) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(travik::utf8_char_count(text), 5u);
  EXPECT_EQ(travik::utf8_char_count(""), 0u);
  const std::pair<std::size_t, std::string> cuts[] = {
      {0, ""}, {1, "a"}, {2, "a\xc3\xa9"}, {4, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {5, text}, {40, text},
  };
  for (const auto& [count, expected] : cuts) EXPECT_EQ(travik::utf8_first_chars(text, count), expected) << count;
}

// A byte budget cut back to a character boundary: never inside a sequence, whatever its length; stray
// continuation bytes are passed back over like the tail of a character.
TEST(Utf8, CutsByBytesAtACharacterBoundary) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z: bytes 0, 1-2, 3-5, 6-9, 10
  const struct {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  } cases[] = {
      {text, 0, ""},
      {text, 1, "a"},
      {text, 2, "a"},  // inside é
      {text, 3, "a\xc3\xa9"},
      {text, 4, "a\xc3\xa9"},  // inside €
      {text, 5, "a\xc3\xa9"},
      {text, 6, "a\xc3\xa9\xe2\x82\xac"},
      {text, 7, "a\xc3\xa9\xe2\x82\xac"},  // inside 😀, one byte in
      {text, 9, "a\xc3\xa9\xe2\x82\xac"},  // inside 😀, three bytes in
      {text, 10, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {text, 11, text},
      {text, 40, text},
      {"", 0, ""},
      {"\x80\x80\x80x", 2, ""},  // nothing but continuation bytes before the cut
      {"\xff\x80"
       "abc",
       1, ""},                                          // an invalid lead byte followed by a continuation byte
      {"ab\xc3", 2, "ab"},                              // a truncated sequence after the cut
      {"ab\xe2\x82", 3, "ab"},                          // a truncated sequence across the cut
      {"\xed\xa0\x80\xed\xb0\x80", 4, "\xed\xa0\x80"},  // encoded surrogates cut like any sequence
  };
  for (const auto& [input, max_bytes, expected] : cases)
    EXPECT_EQ(travik::utf8_first_bytes(input, max_bytes), expected)
        << testing::PrintToString(input) << " " << max_bytes;
}

TEST(Utf8Decoder, SameTextWhateverTheCuts) {
  const std::vector<std::string> inputs = {
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5 \xF0\x9F\x91\x8D!",
      "a\xFF"
      "b\xE2\x82"
      "c\xF0\x9F\x98"
      "\xED\xA0\x80\xC3",
      "\xF0\x9F\x91",
  };
  for (const auto& bytes : inputs) {
    const std::string whole = travik::decode_utf8_lossy(bytes);
    for (std::size_t first = 0; first <= bytes.size(); ++first) {
      for (std::size_t second = first; second <= bytes.size(); ++second) {
        travik::Utf8Decoder decoder;
        std::string out;
        decoder.decode(bytes.substr(0, first), out);
        decoder.decode(bytes.substr(first, second - first), out);
        decoder.decode(bytes.substr(second), out);
        decoder.finish(out);
        EXPECT_EQ(out, whole) << testing::PrintToString(bytes) << " cut at " << first << " and " << second;
      }
    }
  }
  EXPECT_EQ(travik::decode_utf8_lossy("\xF0\x9F\x91"), "\xEF\xBF\xBD");
}

// Long ASCII runs pass whole; a foreign byte at any offset within or between words and blocks of words is found
// all the same.
TEST(Utf8Decoder, AsciiRunsAroundOneBadByte) {
  constexpr std::size_t kRun = 80;
  for (std::size_t at = 0; at <= kRun; ++at) {
    const std::string bytes = std::string(at, 'a') + "\xFF" + std::string(kRun - at, 'b') + "\xC3\xA9";
    const std::string expected = std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(kRun - at, 'b') + "\xC3\xA9";
    EXPECT_EQ(travik::decode_utf8_lossy(bytes), expected) << at;
    EXPECT_FALSE(travik::valid_utf8(bytes)) << at;
    travik::Utf8Decoder decoder;
    std::string out;
    decoder.decode(std::string_view(bytes).substr(0, at + 1), out);
    decoder.decode(std::string_view(bytes).substr(at + 1), out);
    decoder.finish(out);
    EXPECT_EQ(out, expected) << at;
  }
}

}  // namespace
