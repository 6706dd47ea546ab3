// Reading Gemini answers strictly: nulls, defaults, required keys, duplicates, counts and trailing text, with
// the reader's exact messages where the wire defines them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "llm/providers/gemini/gemini_records.h"

namespace travik::llm::providers::gemini {
namespace {

struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr: the read succeeds; otherwise the start of the message
};

// Null and missing are not the same here. The three top-level members accept both, while "thought"
// and the search queries may be missing but not null. A call needs its name and a web source its
// uri. Counts are whole numbers of 32 bits: 4294967295 is read, 4294967296 is refused, and so is
// 1e3 although its value is whole. Unknown keys are skipped with everything inside them, but a
// repeated known key is an error.
TEST(GeminiRecords, StrictReading) {
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"all three null", R"({"candidates":null,"usageMetadata":null,"modelVersion":null})", nullptr},
      {"null input", "null", "invalid type: null, expected struct GeminiResponse"},
      {"number input", "5", "invalid type: integer `5`, expected struct GeminiResponse"},
      {"candidate of the wrong type", R"({"candidates":[1]})",
       "invalid type: integer `1`, expected struct GeminiCandidate"},
      {"null inside a list", R"({"candidates":[null]})", "invalid type: null, expected struct GeminiCandidate"},
      {"thought null", R"({"candidates":[{"content":{"parts":[{"thought":null}]}}]})",
       "invalid type: null, expected a boolean"},
      {"thought missing", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", nullptr},
      {"queries null", R"({"candidates":[{"groundingMetadata":{"webSearchQueries":null}}]})",
       "invalid type: null, expected a sequence"},
      {"grounding without lists", R"({"candidates":[{"groundingMetadata":{}}]})", nullptr},
      {"call without name", R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
       "missing field `name`"},
      {"web without uri", R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"title":"t"}}]}}]})",
       "missing field `uri`"},
      {"web without title", R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"uri":"u"}}]}}]})",
       nullptr},
      {"unknown keys skipped", R"({"responseId":"r","candidates":[{"safetyRatings":[{"x":[1,{"y":null}]}]}]})",
       nullptr},
      {"duplicate key", R"({"modelVersion":"a","modelVersion":"b"})", "duplicate field `modelVersion`"},
      {"largest count", R"({"usageMetadata":{"totalTokenCount":4294967295}})", nullptr},
      {"count too large", R"({"usageMetadata":{"totalTokenCount":4294967296}})", "invalid value"},
      {"negative count", R"({"usageMetadata":{"promptTokenCount":-1}})", "invalid value"},
      {"fraction", R"({"usageMetadata":{"promptTokenCount":1.5}})", "invalid type"},
      {"exponent", R"({"usageMetadata":{"promptTokenCount":1e3}})", "invalid type"},
      {"trailing text", "{} x", "trailing characters"},
      {"trailing white space", "{} \r\n", nullptr},
  };
  for (const Case& c : cases) {
    auto read = read_response_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().display());
      // Rows that must succeed stop here, since the checks below read an error that they do not
      // have.
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name;
    std::string message = read.error().display();
    EXPECT_TRUE(message.starts_with(c.error)) << c.name << ": " << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << c.name << ": " << message;
  }
}

TEST(GeminiRecords, FieldsReadAsSent) {
  // The adjacent literals form one JSON text, cut between members just to keep the lines short.
  auto read = read_response_text(
      R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true,"thoughtSignature":"s"},)"
      R"({"functionCall":{"name":"f","args":null}}],"role":"model"},"finishReason":"STOP",)"
      R"("groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{"web":{"uri":"u","title":"T"}},{}]}}],)"
      R"("usageMetadata":{"promptTokenCount":3},"modelVersion":"gemini-2.5-pro"})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The reference points into the result, so that result must stay alive and unmoved until the
  // last check.
  const GeminiCandidate& candidate = read->candidates->at(0);
  const auto& parts = *candidate.content->parts;
  // This has to stop the test on a wrong size, because the lines below index both parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].thought);
  EXPECT_EQ(parts[0].thought_signature, "s");
  EXPECT_EQ(parts[1].function_call->name, "f");
  EXPECT_FALSE(parts[1].function_call->args.has_value());  // null args are absent
  EXPECT_EQ(candidate.finish_reason, "STOP");
  // The empty chunk stays in the list without a web source. Reading does not filter; leaving such
  // chunks out of the citations happens later.
  EXPECT_EQ(candidate.grounding_metadata->grounding_chunks.size(), 2u);
  EXPECT_FALSE(candidate.grounding_metadata->grounding_chunks[1].web.has_value());
  EXPECT_EQ(read->usage_metadata->prompt_token_count, 3u);
  // Each counter is optional by itself: a prompt count of 3 does not supply a total.
  EXPECT_FALSE(read->usage_metadata->total_token_count.has_value());
  EXPECT_EQ(read->model_version, "gemini-2.5-pro");
}

TEST(GeminiRecords, BodyStringsMustBeUtf8) {
  // The byte 0xff cannot occur in UTF-8, so the string is refused although the JSON around it is
  // well formed. It is passed to the reader for raw bytes, not to the one for text used above.
  auto read = read_response_bytes("{\"modelVersion\":\"\xff\"}");
  ASSERT_FALSE(read.has_value());
}

}  // namespace
}  // namespace travik::llm::providers::gemini
