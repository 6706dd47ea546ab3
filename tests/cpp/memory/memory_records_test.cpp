// StoredEntry JSON text (the stored format), MemoryError texts and the metadata filter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/memory_error.h"
#include "memory/metadata_filter.h"
#include "memory/stored_entry.h"

namespace travik::memory {
namespace {

// Pins the exact JSON text of stored entries, the wording of memory errors and the matching rule
// for metadata filters. Entries go through to_json and from_json in turn, so a change in member
// order, null handling or escaping shows up as a plain string difference. The reading cases then
// add input that to_json does not write, such as the array form, unknown members and repeated
// members. The tests share no state and need no backend.
TEST(MemoryRecords, StoredEntryWrittenCompactInFieldOrder) {
  StoredEntry local{"a", "", std::nullopt, std::nullopt, 0, {}, {}};
  EXPECT_EQ(local.to_json(),
            R"({"id":"a","text":"","elid":null,"simhash_hex":null,"text_simhash":0,"bands":[],"metadata":null})");
  // The values sit on the edges of the format: a quote in the id, UTF-8 bytes that stay raw, a
  // newline and a control byte that must be escaped, and 2^64-1, which would lose digits if it
  // passed through a double.
  StoredEntry full{"d\"1",
                   "caf\xc3\xa9\n\x01",
                   "04abc",
                   "00ff",
                   18446744073709551615ULL,
                   {"b1", "b2"},
                   Json::parse(R"({"b":1,"a":[1.5,"x",null],"c":{"z":true,"y":-3}})")};
  const std::string text = full.to_json();
  // The entry's own members keep field order, but metadata keys come out sorted at every depth: b,
  // a, c is written as a, b, c, and z, y inside c as y, z.
  EXPECT_EQ(text,
            "{\"id\":\"d\\\"1\",\"text\":\"caf\xc3\xa9\\n\\u0001\",\"elid\":\"04abc\",\"simhash_hex\":\"00ff\","
            "\"text_simhash\":18446744073709551615,\"bands\":[\"b1\",\"b2\"],"
            "\"metadata\":{\"a\":[1.5,\"x\",null],\"b\":1,\"c\":{\"y\":-3,\"z\":true}}}");
  auto back = StoredEntry::from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->to_json(), text);
  auto local_back = StoredEntry::from_json(local.to_json());
  ASSERT_TRUE(local_back);
  EXPECT_FALSE(local_back->elid);
  EXPECT_FALSE(local_back->simhash_hex);
}

TEST(MemoryRecords, StoredEntryReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"id":"a","text":"t","text_simhash":5,"bands":[],"metadata":null})", nullptr},
      {R"( {"id":"a","text":"t","text_simhash":5,"bands":[],"metadata":null,"score":[1,{"x":2}]} )", nullptr},
      {R"(["a","t",null,null,0,[],null])", nullptr},
      {R"({"id":"a","text":"t","text_simhash":5,"metadata":null})", "serialization error: missing field `bands`"},
      {R"({"id":"a","text":"t","text_simhash":5,"bands":[]})", "serialization error: missing field `metadata`"},
      {R"(["a","b"])", "serialization error: invalid length 2, expected struct StoredEntry with 7 elements"},
  };
  // elid and simhash_hex may be absent and an unknown member is ignored, but bands and metadata
  // must be present even though an empty list and null are valid values. The array form needs all
  // seven elements in field order.
  for (const auto& c : cases) {
    auto entry = StoredEntry::from_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(entry) << c.text << ": " << entry.error().display();
    } else {
      ASSERT_FALSE(entry) << c.text;
      EXPECT_EQ(entry.error().display().substr(0, std::string(c.error).size()), c.error) << c.text;
    }
  }
  const char* rejected[] = {
      R"({"id":"a","id":"b","text":"t","text_simhash":5,"bands":[],"metadata":null})",
      R"({"id":"a","text":"t","text_simhash":-1,"bands":[],"metadata":null})",
      R"({"id":"a","text":"t","text_simhash":1.5,"bands":[],"metadata":null})",
      R"({"id":"a","text":"t","text_simhash":5,"bands":[],"metadata":null} {})",
      R"("entry")",
  };
  for (const char* text : rejected) EXPECT_FALSE(StoredEntry::from_json(text)) << text;
  auto dup = StoredEntry::from_json(R"({"id":"a","id":"b","text":"t","text_simhash":5,"bands":[],"metadata":null})");
  EXPECT_NE(dup.error().display().find("duplicate field `id`"), std::string::npos);
  // A repeated key is an error only among the entry's own fields. Inside metadata the last value
  // wins, so k reads as 2.
  auto last = StoredEntry::from_json(R"({"id":"a","text":"t","text_simhash":5,"bands":[],"metadata":{"k":1,"k":2}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->metadata.get()["k"], 2);
}

TEST(MemoryRecords, ErrorTexts) {
  const std::string no_embedder = MemoryError::no_embedder().display();
  EXPECT_EQ(no_embedder, "no embedding model configured \u2014 use Memory::new() instead of Memory::local()");
  // The size is in bytes: the dash takes three in UTF-8, so 76 characters make 78.
  EXPECT_EQ(no_embedder.size(), 78u);
  EXPECT_EQ(MemoryError::elid(hash::ElidError::invalid_encoding()).display(), "ELID error: Invalid base32hex encoding");
  EXPECT_EQ(MemoryError::embedding("boom").display(), "embedding model error: boom");
  EXPECT_EQ(MemoryError::serialization("x").display(), "serialization error: x");
  EXPECT_EQ(MemoryError::io("denied").display(), "I/O error: denied");
  EXPECT_EQ(MemoryError::backend("Valkey put error: x").display(), "backend error: Valkey put error: x");
}

TEST(MemoryRecords, MetadataFilter) {
  struct Case {
    const char* metadata;
    const char* filter;
    bool matches;
  } cases[] = {
      {R"({"category":"news","lang":"en"})", R"({"category":"news"})", true},
      {R"({"lang":"en"})", R"({"category":"news"})", false},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})", true},
      {R"({"n":1.0})", R"({"n":1})", false},
      {R"({"n":1})", R"({"n":1})", true},
      {R"({"n":-1})", R"({"n":-1})", true},
      {R"({"tags":["x","y"]})", R"({"tags":["x"]})", false},
      {R"({"tags":["x"]})", R"({"tags":["x"]})", true},
      {R"({"list":[{"a":1,"b":2}]})", R"({"list":[{"a":1}]})", false},
      {"null", "{}", false},
      {R"({"x":1})", "{}", true},
      {R"("text")", R"("text")", true},
  };
  // Objects match when the filter is a subset, at nested levels too, while arrays must be equal as
  // a whole, including objects inside them. The integer 1 does not match 1.0, and an empty filter
  // matches an object but not null.
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_matches(Json::parse(c.metadata), Json::parse(c.filter)), c.matches)
        << c.metadata << " / " << c.filter;
  }
}

}  // namespace
}  // namespace travik::memory
