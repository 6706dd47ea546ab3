// UUID generation, canonical text and the accepted text forms.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace travik {
namespace {

// The accepted spellings differ in case, hyphens, braces or prefix, yet each must print back as
// this lowercase hyphenated text.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), kCanonical) << form;
  }
}

TEST(Uuid, RejectedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Character positions in the messages count from 1 over the whole text, opening brace included:
  // in "{0x}" the `x` is third, hence 3. Group numbers count from 0, so group 4 is the last of
  // five. Bare digits are measured against a length of 32, but braces call for hyphenated groups,
  // so the same 32 digits inside braces count as one group.
  const Case cases[] = {
      {"x", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      // a bad character is reported before any length or group fault, counted over the whole text
      {"0011-22x3",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 8"},
      {"{0x}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 3"},
      // the group count before the groups' lengths
      {"0011-2233", "invalid group count: expected 5, found 2"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c81", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const Case& c : cases) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Uuid, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    // Asserted first because the checks below index into the text: 32 digits plus 4 hyphens.
    ASSERT_EQ(text.size(), 36u);
    // Index 14 comes after 8 + 1 + 4 + 1 characters, so it is the first digit of the third group,
    // which holds the version.
    EXPECT_EQ(text[14], '4');
    // Index 19 opens the fourth group; the variant fixes its top two bits to 10, leaving 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text).value(), id);
    seen.insert(text);
  }
  // The set drops duplicates, so 100 entries mean no id was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace travik
