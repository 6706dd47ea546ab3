#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace travik {
namespace {

struct Pair {
  std::string bytes;
  std::string text;
};

// RFC 4648 test vectors plus bytes that use every bit of the alphabet's ends.
const Pair kPairs[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
    {std::string("\xff\xff", 2), "//8="},
};

TEST(Base64, EncodesAndDecodesKnownPairs) {
  for (const auto& pair : kPairs) {
    EXPECT_EQ(base64_encode(pair.bytes), pair.text) << "bytes of " << pair.text;
    EXPECT_EQ(base64_decode(pair.text), std::optional<std::string>(pair.bytes)) << "text " << pair.text;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), std::optional<std::string>(bytes)) << "length " << i;
    bytes += static_cast<char>(i * 7 + 3);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* kRejected[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zm9",       // missing padding
      "Zh==",      // non-zero unused bits (h = 33)
      "Zm9=",      // non-zero unused bits (9 = 61)
      "Zg==Zg==",  // padding before the end
      "Z===",      // three padding characters
      "====",      //
      "=Zg=",      // padding first
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9-",      // url-safe alphabet
      "Zm9_",      //
      "Zm9v\xc3\xa9",
  };
  for (const char* text : kRejected) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << "text \"" << text << "\"";
  }
}

}  // namespace
}  // namespace travik
