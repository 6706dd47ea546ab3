// Token usage, request timing, finish reasons and response formats: reading tables over text and
// JSON values with the exact texts, written forms byte for byte, the saturating sum and the
// provider-word mapping.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/finish_reason.h"
#include "llm/response_format.h"
#include "llm/usage.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

using UsageCase = testing::Case;
using testing::read_text;
using testing::read_value;

// The four counters that read as zero when the input omits them. It ends with the closing brace,
// so it must come last, after a prefix that ends in a comma. Rows wrap that prefix in std::string
// because two character pointers cannot be added.
constexpr const char* kZeroTail =
    R"("reasoning_tokens":0,"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})";

// The first three counters are required and the other four default to zero. Arrays follow the same
// rule, so [1,2,3] is enough, yet the error for [1,2] still speaks of 7 elements, the full field
// count.
TEST(TokenUsage, ReadsFromJsonValues) {
  // The u32 limit is tested on both sides: 4294967295 is kept and 4294967296 is refused. An
  // integer out of range, including -1, is an "invalid value", while 1.5 and "3" are an "invalid
  // type". {"total_tokens":3} names `prompt_tokens` because missing fields are reported in
  // declared order.
  const std::vector<UsageCase> cases = {
      {R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})",
       std::string(R"(ok {"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)") + kZeroTail},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,"cached_input_tokens":5,)"
       R"("audio_input_tokens":6,"audio_output_tokens":4294967295,"extra":[1]})",
       R"(ok {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,"cached_input_tokens":5,)"
       R"("audio_input_tokens":6,"audio_output_tokens":4294967295})"},
      {R"({"prompt_tokens":3,"completion_tokens":4})", "missing field `total_tokens`"},
      {R"({"total_tokens":3})", "missing field `prompt_tokens`"},
      {R"({"prompt_tokens":-1,"completion_tokens":4,"total_tokens":7})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt_tokens":1.5,"completion_tokens":4,"total_tokens":7})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"prompt_tokens":4294967296,"completion_tokens":4,"total_tokens":7})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt_tokens":"3","completion_tokens":4,"total_tokens":7})", "invalid type: string \"3\", expected u32"},
      {"[1,2,3]", std::string(R"(ok {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)") + kZeroTail},
      {"[1,2,3,4,5,6,7]",
       R"(ok {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,"cached_input_tokens":5,)"
       R"("audio_input_tokens":6,"audio_output_tokens":7})"},
      {"[1,2]", "invalid length 2, expected struct TokenUsage with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct TokenUsage"},
      {"\"x\"", "invalid type: string \"x\", expected struct TokenUsage"},
  };
  // Streaming the input names the failing row, since every row fails at this same line.
  for (const UsageCase& c : cases) EXPECT_EQ(read_value<TokenUsage>(c.input), c.expected) << c.input;
}

// Reading from text adds a position to each error and can see repeated keys. A parsed Json object
// holds one entry per key, so the duplicate case has no counterpart in the table for values.
TEST(TokenUsage, ReadsFromTextWithPositionsAndDuplicates) {
  // Columns count from 1 and mark the last character consumed. The duplicate is reported at column
  // 34, the closing quote of the second key, before its value is read, so equal values do not
  // excuse it. A missing field is known only at the closing brace, column 41, and a short array at
  // its bracket, column 5.
  const std::vector<UsageCase> cases = {
      {R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})",
       std::string(R"(ok {"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,)") + kZeroTail},
      {R"({"prompt_tokens":3,"prompt_tokens":3})", "duplicate field `prompt_tokens` at line 1 column 34"},
      {R"({"prompt_tokens":3,"completion_tokens":4})", "missing field `total_tokens` at line 1 column 41"},
      {"[1,2]", "invalid length 2, expected struct TokenUsage with 7 elements at line 1 column 5"},
  };
  for (const UsageCase& c : cases) EXPECT_EQ(read_text<TokenUsage>(c.input), c.expected) << c.input;
}

TEST(TokenUsage, AddSaturatesEachCounter) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Prompt tokens go one past the limit when added to b, while total tokens land exactly on it.
  // Counters left out of either initializer start at zero.
  TokenUsage a{.prompt_tokens = max, .completion_tokens = 5, .total_tokens = max - 1, .audio_output_tokens = 1};
  TokenUsage b{.prompt_tokens = 1, .completion_tokens = 6, .total_tokens = 1, .reasoning_tokens = 2};
  TokenUsage sum = a.add(b);
  // Plain unsigned addition would wrap max + 1 to 0; the sum stays at 4294967295.
  EXPECT_EQ(sum.prompt_tokens, max);
  EXPECT_EQ(sum.completion_tokens, 11u);
  // max - 1 plus 1 is exactly max, so the largest value is reachable without any clamping.
  EXPECT_EQ(sum.total_tokens, max);
  EXPECT_EQ(sum.reasoning_tokens, 2u);
  EXPECT_EQ(sum.audio_output_tokens, 1u);
  EXPECT_EQ(a.prompt_tokens, max);  // operands unchanged
  EXPECT_EQ(b.prompt_tokens, 1u);
  // zero() must equal a default-constructed value, so either can start a running sum.
  EXPECT_EQ(TokenUsage::zero().add(TokenUsage::zero()), TokenUsage{});
}

TEST(TokenUsage, DebugTextNamesEveryCounterInOrder) {
  // Seven different values, so a label printed with the wrong counter changes the text.
  events::TokenUsage usage{1, 2, 3, 4, 5, 6, 4294967295U};
  EXPECT_EQ(usage.debug_text(),
            "TokenUsage { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, reasoning_tokens: 4, "
            "cached_input_tokens: 5, audio_input_tokens: 6, audio_output_tokens: 4294967295 }");
}

// All three members are optional in an object: absent and null both read as empty and are written
// as an explicit null. An array gets no such leniency and needs exactly three elements, with null
// for an empty one, unlike the TokenUsage arrays that may stop early.
TEST(RequestTiming, ReadsObjectsAndThreeElementArrays) {
  const std::vector<UsageCase> cases = {
      {R"({"total_ms":5})", R"(ok {"queue_ms":null,"execution_ms":null,"total_ms":5})"},
      {"{}", R"(ok {"queue_ms":null,"execution_ms":null,"total_ms":null})"},
      {R"({"queue_ms":1,"execution_ms":null,"total_ms":3,"x":"y"})",
       R"(ok {"queue_ms":1,"execution_ms":null,"total_ms":3})"},
      {"[1,null,3]", R"(ok {"queue_ms":1,"execution_ms":null,"total_ms":3})"},
      {"[1,2]", "invalid length 2, expected struct RequestTiming with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"total_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"total_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"7", "invalid type: integer `7`, expected struct RequestTiming"},
  };
  for (const UsageCase& c : cases) EXPECT_EQ(read_value<RequestTiming>(c.input), c.expected) << c.input;
}

// The word is folded to lowercase and then matched whole. Known words collapse to their category,
// so "TOOL_USE" and "function_call" both give "tool_calls" and the provider's own word is lost.
// Anything else becomes `other` and keeps its folded text, as "Cancelled" gives "cancelled".
TEST(FinishReason, MapsProviderWords) {
  struct Mapping {
    std::string text;
    FinishReason::Kind kind;
    std::string category;
    std::string value;
  };
  using K = FinishReason::Kind;
  // Nothing is trimmed or matched by prefix: "Stop " keeps its space and "stopped" is not a stop.
  // In the last row the bytes C3 89 stay as they are while TAT becomes tat, so folding does not
  // depend on a locale.
  const std::vector<Mapping> cases = {
      {"STOP", K::stop, "stop", "stop"},
      {"End_Turn", K::end_turn, "end_turn", "end_turn"},
      {"TOOL_USE", K::tool_calls, "tool_calls", "tool_calls"},
      {"function_call", K::tool_calls, "tool_calls", "tool_calls"},
      {"tool_calls", K::tool_calls, "tool_calls", "tool_calls"},
      {"RECITATION", K::safety, "safety", "safety"},
      {"safety", K::safety, "safety", "safety"},
      {"length", K::length, "length", "length"},
      {"content_filter", K::content_filter, "content_filter", "content_filter"},
      {"stop_sequence", K::stop_sequence, "stop_sequence", "stop_sequence"},
      {"MAX_TOKENS", K::max_tokens, "max_tokens", "max_tokens"},
      {"Error", K::error, "error", "error"},
      {"Cancelled", K::other, "other", "cancelled"},
      {"", K::other, "other", ""},
      {"Stop ", K::other, "other", "stop "},
      {" stop", K::other, "other", " stop"},
      {"stopped", K::other, "other", "stopped"},
      {"\xC3\x89TAT", K::other, "other", "\xC3\x89tat"},  // only A-Z fold
  };
  for (const Mapping& c : cases) {
    FinishReason reason = FinishReason::from_provider_string(c.text);
    EXPECT_EQ(reason.kind(), c.kind) << c.text;
    EXPECT_EQ(reason.category_name(), c.category) << c.text;
    EXPECT_EQ(reason.value_text(), c.value) << c.text;
  }
  EXPECT_EQ(FinishReason::from_provider_string("STOP"), FinishReason::from_provider_string("stop"));
  // Both words map to `other`, so equality has to compare the kept text as well as the kind.
  EXPECT_NE(FinishReason::from_provider_string("a"), FinishReason::from_provider_string("b"));
}

TEST(ResponseFormat, JsonFormsSortedThroughValues) {
  EXPECT_EQ(json::write_json_text(ResponseFormat::text().to_json()), R"({"type":"text"})");
  EXPECT_EQ(json::write_json_text(ResponseFormat::json_object().to_json()), R"({"type":"json_object"})");
  auto schema = ResponseFormat::json_schema("Person", Json::parse(R"({"type":"object"})"), true);
  // Through a value the tag `type` sorts to the end, after `strict`.
  EXPECT_EQ(json::write_json_text(schema.to_json()),
            R"({"name":"Person","schema":{"type":"object"},"strict":true,"type":"json_schema"})");
  // Written directly, the tag comes first and the members follow in declared order.
  EXPECT_EQ(json::to_json_text(schema).value(),
            R"({"type":"json_schema","name":"Person","schema":{"type":"object"},"strict":true})");
  EXPECT_FALSE(ResponseFormat::text().strict());

  // This input carries its tag last, so the reader has to find `type` wherever it stands instead
  // of expecting it first.
  auto back = json::from_json_value<ResponseFormat>(schema.to_json());
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, schema);
  // `json` is not accepted as a short form of `json_object`; the tag must match in full.
  EXPECT_EQ(read_value<ResponseFormat>(R"({"type":"json"})"),
            "unknown variant `json`, expected one of `text`, `json_object`, `json_schema`");
  EXPECT_EQ(read_value<ResponseFormat>(R"({"type":"json_schema","name":"n"})"), "missing field `schema`");
}

}  // namespace
}  // namespace travik::llm
