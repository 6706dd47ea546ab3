// OpenAI-format answers: the strict reader's texts nested in the completion error, what each provider kind
// takes from an answer, tool-call arguments, counters, the fal route's records and compatible citations.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/providers/openai/openai_format_response.h"
#include "llm/providers/openai_compat/openai_compat_citation.h"
#include "support/record_cases.h"

namespace travik::llm::providers::openai_format {
namespace {

// The whole road a provider takes with a body: "ok <response as JSON>" or the error's display text.
std::string convert(std::string_view body, ChatProviderKind kind = ChatProviderKind::OpenAi) {
  // A failed parse is not handled here: the failed result goes into response_to_completion, which
  // wraps its error in a completion error.
  auto response = response_to_completion(parse_chat_response(body), kind);
  if (!response) return response.error().display();
  // The "ok " in front keeps a converted answer from being mistaken for an error text in the
  // tables below.
  return "ok " + json::to_json_text(*response).value();
}

// The CompletionResponse text with the parts these answers fill; the rest is always empty.
std::string written(std::string_view content, std::string_view tool_calls, std::string_view reasoning,
                    std::string_view citations, std::string_view usage, std::string_view model,
                    std::string_view finish_reason) {
  // The arguments are pasted in as raw JSON, so a text must bring its own quotes and an absent
  // value is the word null. The keys must stand in the writer's order, because results are
  // compared as text.
  std::string out = "ok {\"content\":";
  out += content;
  out += ",\"tool_calls\":";
  out += tool_calls;
  out += ",\"reasoning\":";
  out += reasoning;
  out += ",\"citations\":";
  out += citations;
  out += ",\"artifacts\":[],\"usage\":";
  out += usage;
  out += ",\"model\":";
  out += model;
  out += ",\"finish_reason\":";
  out += finish_reason;
  // The cost stays null even for an answer with token counts, because this conversion does not
  // price anything.
  out += R"(,"cost":null,"timing":null,"images":[],"audio":[],"videos":[],"metadata":null})";
  return out;
}

// A body and what it should give. Depending on the test, expected is the full text from convert or
// just the reader's message, without the prefixes that are put in front of it.
struct Case {
  std::string body;
  std::string expected;
};

// Three layers stand before the reader's own message: the completion error, its invalid-response
// kind and the serialization error. An answer with an empty choices list does parse, so its error
// lacks the last of them.
constexpr const char* kPrefix = "completion error: invalid response: serialization error: ";

TEST(OpenAiResponse, ReadsARealAnswerSkippingUnlistedKeys) {
  // Unlisted keys appear at several depths: "id" at the top, "logprobs" in the choice, "refusal"
  // in the message and "rejected_prediction_tokens" in the usage details. None of them may cause
  // an error or show up in the result.
  const std::string body = R"({
  "id": "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG",
  "object": "chat.completion",
  "created": 1741570283,
  "model": "gpt-4o-2024-08-06",
  "choices": [
    {
      "index": 0,
      "message": {
        "role": "assistant",
        "content": null,
        "refusal": null,
        "annotations": [],
        "tool_calls": [
          {"id": "call_abc", "type": "function",
           "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\",\"days\":[1,2]}"}},
          {"id": "call_def", "type": "function", "function": {"name": "now", "arguments": ""}}
        ]
      },
      "logprobs": null,
      "finish_reason": "tool_calls"
    }
  ],
  "usage": {
    "prompt_tokens": 1117,
    "completion_tokens": 46,
    "total_tokens": 1163,
    "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
    "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                  "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0}
  },
  "service_tier": "default",
  "system_fingerprint": "fp_fc9f1d7035"
}
)";
  // The first call's argument text is parsed into an object, the second's empty text becomes null,
  // and both calls keep their order.
  EXPECT_EQ(convert(body),
            written("null",
                    R"([{"id":"call_abc","name":"get_weather","arguments":{"city":"Paris","days":[1,2]}},)"
                    R"({"id":"call_def","name":"now","arguments":null}])",
                    "null", "[]",
                    R"({"prompt_tokens":1117,"completion_tokens":46,"total_tokens":1163,"reasoning_tokens":0,)"
                    R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})",
                    R"("gpt-4o-2024-08-06")", R"("tool_calls")"));
}

// Runs the reader and then the conversion over the same broken bodies, to show that message and
// position survive the wrapping unchanged.
TEST(OpenAiResponse, ParseFailuresNestTheReadersTextInTheCompletionError) {
  const std::string ok_choice = R"({"message":{"content":"hi"}})";
  // Columns start at 1. A missing field is reported at the brace that closes its object, so
  // {"model":"m"} gives column 13. A duplicate is reported at the closing quote of the second key,
  // column 20 for the second "model", and a wrong scalar at its last character. An object or array
  // in place of a text is reported one column before its opening bracket: for the arguments given
  // as {} that is the colon, column 95. An empty body gives column 0.
  const std::vector<Case> cases = {
      // Missing and duplicated keys, trailing text, a body that is not JSON.
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})",
       "missing field `model` at line 1 column 65"},
      {R"({"model":"m"})", "missing field `choices` at line 1 column 13"},
      {R"({"model":"m","choices":[{"finish_reason":"stop"}]})", "missing field `message` at line 1 column 48"},
      {R"({"model":"m","model":"n","choices":[]})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","choices":[{"message":{"content":"a","content":"b"}}]})",
       "duplicate field `content` at line 1 column 59"},
      {R"({"model":"m","choices":[]} x)", "trailing characters at line 1 column 28"},
      {R"({"model":"m","choices":[]}{})", "trailing characters at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m","choices":[)", "EOF while parsing a list at line 1 column 24"},
      {"<html>Bad Gateway</html>", "expected value at line 1 column 1"},
      // Nulls where none is accepted.
      {R"({"model":null,"choices":[]})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":"m","choices":null})", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"model":"m","choices":[{"message":null}]})",
       "invalid type: null, expected struct OaiMessage at line 1 column 39"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":null}}]})",
       "invalid type: null, expected a sequence at line 1 column 53"},
      {R"({"model":"m","choices":[{"message":{"citations":null}}]})",
       "invalid type: null, expected a sequence at line 1 column 52"},
      // Records of the wrong kind name themselves.
      {R"("hello")", "invalid type: string \"hello\", expected struct OaiResponse at line 1 column 7"},
      {R"({"model":"m","choices":[7]})", "invalid type: integer `7`, expected struct OaiChoice at line 1 column 25"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[true]}}]})",
       "invalid type: boolean `true`, expected struct OaiToolCall at line 1 column 54"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":"f"}]}}]})",
       "invalid type: string \"f\", expected struct OaiFunction at line 1 column 74"},
      {R"({"model":"m","choices":[],"usage":"lots"})",
       "invalid type: string \"lots\", expected struct OaiUsage at line 1 column 40"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,)"
       R"("completion_tokens_details":"x"}})",
       "invalid type: string \"x\", expected struct OaiCompletionTokensDetails at line 1 column 123"},
      // Tool calls: both keys required, the arguments only as text.
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
       "missing field `id` at line 1 column 92"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
       "missing field `arguments` at line 1 column 83"},
      {R"({"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]}}]})",
       "invalid type: map, expected a string at line 1 column 95"},
      {R"({"model":"m","choices":[{"message":{"content":["a"]}}]})",
       "invalid type: sequence, expected a string at line 1 column 46"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_chat_response(c.body);
    ASSERT_FALSE(parsed) << c.body;
    // The error's type is checked apart from its text: a serialization error here, a completion
    // error of kind InvalidResponse after the conversion.
    ASSERT_NE(parsed.error().get_if<TravikError::Serialization>(), nullptr) << c.body;
    EXPECT_EQ(parsed.error().display(), "serialization error: " + c.expected) << c.body;
    // The failed result from above is passed on as it is, so this step sees the reader's error and
    // not the body.
    auto converted = response_to_completion(parsed, ChatProviderKind::OpenAi);
    ASSERT_FALSE(converted) << c.body;
    const auto* inner = converted.error().get_if<CompletionErrorKind>();
    // The pointer is null when the error holds another type, so the case stops here before kind is
    // read through it.
    ASSERT_NE(inner, nullptr) << c.body;
    EXPECT_EQ(inner->kind, CompletionErrorKind::Kind::InvalidResponse) << c.body;
    // The same expected text serves twice: behind "serialization error: " for the reader above,
    // and behind the full prefix here.
    EXPECT_EQ(converted.error().display(), kPrefix + c.expected) << c.body;
  }
}

TEST(OpenAiResponse, CountersAreUnsigned32BitWholeNumbers) {
  // Puts one value in as prompt_tokens and keeps the rest of the body valid, with no choices. The
  // value starts at column 52, so the reported columns follow from its length: the ten digits of
  // 4294967296 end at 61.
  auto usage_body = [](std::string_view prompt) {
    return std::string(R"({"model":"m","choices":[],"usage":{"prompt_tokens":)") + std::string(prompt) +
           R"(,"completion_tokens":0,"total_tokens":0}})";
  };
  // 4294967295 is the largest unsigned 32-bit number and passes; one more is refused. Whole
  // numbers out of range, too large or negative, are an invalid value. A fraction or an exponent
  // makes an invalid type, even in 2.0 and 1e3, which are whole. Null does not count as 0, and a
  // missing total_tokens is not worked out from the other two.
  const std::vector<Case> cases = {
      {usage_body("0"), "empty choices array"},
      {usage_body("4294967295"), "empty choices array"},
      {usage_body("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {usage_body("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {usage_body("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 54"},
      {usage_body("1e3"), "invalid type: floating point `1000.0`, expected u32 at line 1 column 54"},
      {usage_body("2.0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 54"},
      {usage_body("\"3\""), "invalid type: string \"3\", expected u32 at line 1 column 54"},
      {usage_body("null"), "invalid type: null, expected u32 at line 1 column 55"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
       "missing field `total_tokens` at line 1 column 76"},
      {R"({"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,)"
       R"("completion_tokens_details":{"reasoning_tokens":null}}})",
       "invalid type: null, expected u32 at line 1 column 144"},
  };
  for (const Case& c : cases) {
    // The provider kind has no say in the bad counters: they fail in parse_chat_response, which is
    // not given it.
    auto converted = response_to_completion(parse_chat_response(c.body), ChatProviderKind::OpenAiCompat);
    ASSERT_FALSE(converted) << c.body;
    const std::string display = converted.error().display();
    // An accepted counter still ends in an error, because the choices are empty. Reaching that
    // error shows that the usage was read. It comes from the conversion and not from the reader,
    // so it has no "serialization error: " in front.
    EXPECT_EQ(display, c.expected == "empty choices array" ? "completion error: invalid response: empty choices array"
                                                           : kPrefix + c.expected)
        << c.body;
  }
}

TEST(OpenAiResponse, ChoicesContentAndFinishReason) {
  const std::string usage_none = "null";
  // Null and missing content both give null, while "" stays an empty text. The finish reason is
  // passed on as written, capitals included. An empty choices list gets through the reader but not
  // through the conversion, which has no first choice to take.
  const std::vector<Case> cases = {
      {R"({"model":"m","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})",
       written(R"("hi")", "[]", "null", "[]", usage_none, R"("m")", R"("stop")")},
      // Only the first choice counts.
      {R"({"model":"m","choices":[{"message":{"content":"one"},"finish_reason":"length"},)"
       R"({"message":{"content":"two"},"finish_reason":"stop"}]})",
       written(R"("one")", "[]", "null", "[]", usage_none, R"("m")", R"("length")")},
      // Null, missing and empty content; null or missing finish reason and usage; the service's own word.
      {R"({"model":"m","choices":[{"message":{"content":null},"finish_reason":null}],"usage":null})",
       written("null", "[]", "null", "[]", usage_none, R"("m")", "null")},
      {R"({"model":"m","choices":[{"message":{}}]})",
       written("null", "[]", "null", "[]", usage_none, R"("m")", "null")},
      {R"({"model":"m","choices":[{"message":{"content":""},"finish_reason":"Content_Filter"}]})",
       written(R"("")", "[]", "null", "[]", usage_none, R"("m")", R"("Content_Filter")")},
      // White space around the value is not trailing text.
      {" \t\r\n{\"model\":\"m\",\"choices\":[{\"message\":{}}]}\n\r\t ",
       written("null", "[]", "null", "[]", usage_none, R"("m")", "null")},
      {R"({"model":"m","choices":[]})", "completion error: invalid response: empty choices array"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.body), c.expected) << c.body;
}

TEST(OpenAiResponse, ToolCallArgumentsAreOneJsonValueOrNull) {
  // On the left the argument text as received, on the right the JSON it becomes. Text that is not
  // exactly one JSON value gives null as a whole: {"a":1} {"b":2} does not yield its first object.
  // A null result can therefore mean empty text, broken text or a literal null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,"b":[true,null]})", R"({"a":1,"b":[true,null]})"},
      {R"( [1, 2] )", "[1,2]"},
      {R"("text")", R"("text")"},
      {"42", "42"},
      {"null", "null"},
      {"", "null"},
      {"   ", "null"},
      {R"({"a":)", "null"},
      {R"({"a":1} {"b":2})", "null"},
      {R"({"a":1}x)", "null"},
      {"{'a':1}", "null"},
  };
  for (const auto& [arguments, expected] : cases) {
    // The value is written back without spaces, so [1, 2] is compared as [1,2].
    EXPECT_EQ(json::write_json_text(tool_arguments_from_text(arguments).get()), expected) << arguments;
  }
  // Through a whole answer, the call stays in the list whatever its arguments.
  Json arguments_text = R"({"q":"x")";
  const std::string body = R"({"model":"m","choices":[{"message":{"content":null,"tool_calls":[)"
                           R"({"id":"1","function":{"name":"search","arguments":)" +
                           arguments_text.dump() + R"(}},{"id":"2","function":{"name":"a","arguments":"[]"}}]}}]})";
  // The broken first call arrives with null arguments and no error is raised; the second is
  // unaffected and keeps its empty array.
  EXPECT_EQ(convert(body), written("null",
                                   R"([{"id":"1","name":"search","arguments":null},)"
                                   R"({"id":"2","name":"a","arguments":[]}])",
                                   "null", "[]", "null", R"("m")", "null"));
}

// Reasoning models of every service report the tokens they spent thinking; only compatible services send
// reasoning text and citations.
TEST(OpenAiResponse, ReasoningTraceAndCitationsOnlyForCompatibleServices) {
  // One body for all three provider kinds. It sends both reasoning keys with different texts, to
  // show which one wins, and gives one citation as a bare string and one as an object.
  const std::string body =
      R"({"model":"sonar","choices":[{"message":{"content":"It rains.","reasoning_content":"think",)"
      R"("reasoning":"other","citations":["https://a.example",{"url":"https://b.example","title":"B"}]},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
      R"("completion_tokens_details":{"reasoning_tokens":3}}})";
  // The usage text is split at the reasoning count. The cases further down reuse this tail behind
  // a count of 0.
  const std::string usage_tail = R"(,"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0})";
  const std::string usage_base = R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":)";
  // The trace is "think" from "reasoning_content"; "other" is dropped. Both citations keep their
  // entry in metadata, where the object's keys come out alphabetically, "title" before "url",
  // though they were sent the other way round.
  EXPECT_EQ(convert(body, ChatProviderKind::OpenAiCompat),
            written(R"("It rains.")", "[]", R"({"text":"think","signature":null,"redacted":false,"effort":null})",
                    R"([{"url":"https://a.example","title":null,"snippet":null,"start":null,"end":null,)"
                    R"("document_id":null,"metadata":"https://a.example"},)"
                    R"({"url":"https://b.example","title":"B","snippet":null,"start":null,"end":null,)"
                    R"("document_id":null,"metadata":{"title":"B","url":"https://b.example"}}])",
                    usage_base + "3" + usage_tail, R"("sonar")", R"("stop")"));
  // For these kinds the same body still converts: the trace and the citations are left out without
  // an error, and the reasoning count of 3 stays.
  for (ChatProviderKind kind : {ChatProviderKind::OpenAi, ChatProviderKind::Azure}) {
    EXPECT_EQ(convert(body, kind),
              written(R"("It rains.")", "[]", "null", "[]", usage_base + "3" + usage_tail, R"("sonar")", R"("stop")"));
  }

  // Compatible reasoning: "reasoning_content" first, "reasoning" when that is missing or null, an empty
  // text still a trace; reasoning tokens 0 without details.
  const std::vector<Case> compat = {
      {R"({"model":"m","choices":[{"message":{"reasoning_content":null,"reasoning":"r"}}]})",
       written("null", "[]", R"({"text":"r","signature":null,"redacted":false,"effort":null})", "[]", "null", R"("m")",
               "null")},
      {R"({"model":"m","choices":[{"message":{"reasoning_content":""}}]})",
       written("null", "[]", R"({"text":"","signature":null,"redacted":false,"effort":null})", "[]", "null", R"("m")",
               "null")},
      {R"({"model":"m","choices":[{"message":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("completion_tokens_details":null}})",
       written("null", "[]", "null", "[]",
               R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0)" + usage_tail,
               R"("m")", "null")},
      {R"({"model":"m","choices":[{"message":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
       R"("completion_tokens_details":{}}})",
       written("null", "[]", "null", "[]",
               R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0)" + usage_tail,
               R"("m")", "null")},
  };
  for (const Case& c : compat) EXPECT_EQ(convert(c.body, ChatProviderKind::OpenAiCompat), c.expected) << c.body;
}

TEST(OpenAiCompatCitation, EveryEntryShapeGivesACitation) {
  // expected holds url, title and snippet joined by bars, with a dash for an absent title or
  // snippet. The url has no absent state, so when none is found nothing stands before the first
  // bar.
  struct CitationCase {
    std::string entry;
    std::string expected;  // url, title, snippet
  };
  // A bare string is taken as the url. Any other value that is not an object gives its JSON text,
  // so the number 42 becomes the url "42". Inside an object a field of the wrong type counts as
  // missing: a url of 5 gives an empty url, not "5".
  const std::vector<CitationCase> cases = {
      {R"("https://a.example")", R"(https://a.example|-|-)"},
      {R"({"url":"u","title":"t","snippet":"s","date":"2024"})", "u|t|s"},
      {R"({"title":"t"})", "|t|-"},
      {R"({"url":5,"title":null,"snippet":["s"]})", "|-|-"},
      {"42", "42|-|-"},
      {"1.5", "1.5|-|-"},
      {"true", "true|-|-"},
      {"null", "null|-|-"},
      {R"([1,"a",{"b":null}])", R"([1,"a",{"b":null}]|-|-)"},
  };
  for (const CitationCase& c : cases) {
    Json entry = Json::parse(c.entry);
    Citation citation = openai_compat::citation_from_json(entry);
    std::string got = citation.url + "|" + citation.title.value_or("-") + "|" + citation.snippet.value_or("-");
    EXPECT_EQ(got, c.expected) << c.entry;
    // Whatever was picked out, the whole entry is kept here, so a key such as "date", which goes
    // into none of the three texts, is not lost.
    EXPECT_EQ(citation.metadata.get(), entry) << c.entry;
    // None of the shapes above fills the position or document fields.
    EXPECT_FALSE(citation.start || citation.end || citation.document_id) << c.entry;
  }
}

// The fal route reads from a JSON value it already holds: no positions, and a duplicate only through an
// alias.
enum class FalTarget { message, usage, tool_call };

// Turns the target into the template argument of read_both and passes the other two parameters
// through. check_both_sources is given this function as the reader for its cases.
std::string read_fal(FalTarget target, const std::string& input, bool from_text) {
  switch (target) {
    case FalTarget::message: return testing::read_both<FalOpenAiChatMessage>(input, from_text);
    case FalTarget::usage: return testing::read_both<FalOpenAiUsage>(input, from_text);
    // Tool calls are read as the OaiToolCall record that chat answers use too; the message and the
    // usage have fal records of their own.
    case FalTarget::tool_call: return testing::read_both<OaiToolCall>(input, from_text);
  }
  // The switch returns for all three targets, so this just gives the function a return on its last
  // path. The text matches no expected result.
  return "unreachable";
}

TEST(FalOpenAiRecords, ReadWithTheSameRulesAndAliases) {
  constexpr FalTarget kMsg = FalTarget::message;
  constexpr FalTarget kUsage = FalTarget::usage;
  constexpr FalTarget kCall = FalTarget::tool_call;
  // "input_tokens" is read as prompt_tokens and "output_tokens" as completion_tokens, alone or
  // mixed with the plain names. Results and errors use the plain names. Giving both forms is a
  // duplicate even when the values agree. Missing details stay null, while {} gives 0 reasoning
  // tokens. An empty array fails on its length, being taken as a list of the record's 4 fields.
  // Null citations, refused in a chat answer, are skipped here. The argument text "x" passes,
  // since reading does not parse it.
  testing::check_both_sources<FalTarget>(
      {
          {kMsg, R"({"content":"hi","role":"assistant","citations":null})",
           R"(ok: {"content":"hi","reasoning_content":null,"reasoning":null,"tool_calls":[]})"},
          {kMsg,
           R"({"reasoning":"r","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})",
           R"(ok: {"content":null,"reasoning_content":null,"reasoning":"r",)"
           R"("tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})"},
          {kMsg, R"({"tool_calls":null})", "invalid type: null, expected a sequence"},
          {kMsg, R"(3)", "invalid type: integer `3`, expected struct FalOpenAiChatMessage"},
          {kUsage, R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
           R"(ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":null})"},
          {kUsage, R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"completion_tokens_details":{}})",
           R"(ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
           R"("completion_tokens_details":{"reasoning_tokens":0}})"},
          {kUsage,
           R"({"input_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":7}})",
           R"(ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
           R"("completion_tokens_details":{"reasoning_tokens":7}})"},
          {kUsage, R"({"prompt_tokens":1,"input_tokens":1,"completion_tokens":2,"total_tokens":3})",
           "duplicate field `prompt_tokens`"},
          {kUsage, R"({"output_tokens":2,"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})",
           "duplicate field `completion_tokens`"},
          {kUsage, R"({"input_tokens":1,"output_tokens":2})", "missing field `total_tokens`"},
          {kUsage, R"({"output_tokens":2,"total_tokens":3})", "missing field `prompt_tokens`"},
          {kUsage, R"({"input_tokens":-1,"output_tokens":2,"total_tokens":3})",
           "invalid value: integer `-1`, expected u32"},
          {kUsage,
           R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":null}})",
           "invalid type: null, expected u32"},
          {kUsage, R"([])", "invalid length 0, expected struct FalOpenAiUsage with 4 elements"},
          {kCall, R"({"id":"c","function":{"name":"f","arguments":"x"}})",
           R"(ok: {"id":"c","function":{"name":"f","arguments":"x"}})"},
          {kCall, R"({"id":"c"})", "missing field `function`"},
          {kCall, R"({"id":"c","function":{"arguments":""}})", "missing field `name`"},
      },
      read_fal);
}

TEST(FalOpenAiRecords, ToolCallsConvertLikeTheChatAnswer) {
  // Reading keeps the arguments as text, so the lone "{" of the second call causes no error here.
  // It is parsed only in to_tool_calls.
  auto message = json::from_json_value<FalOpenAiChatMessage>(
      Json::parse(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
                  R"({"id":"b","function":{"name":"g","arguments":"{"}}]})"));
  ASSERT_TRUE(message) << message.error().display();
  auto calls = to_tool_calls(message->tool_calls);
  // Stops the test on a wrong count, because both entries are indexed next.
  ASSERT_EQ(calls.size(), 2u);
  // The argument text has become a JSON object, so it is compared with a parsed value and not with
  // a string.
  EXPECT_EQ(calls[0], (ToolCall{.id = "a", .name = "f", .arguments = Json::parse(R"({"x":1})")}));
  // The broken text gives the same arguments as a default BoxedJson, and the call keeps its id and
  // name instead of being dropped.
  EXPECT_EQ(calls[1], (ToolCall{.id = "b", .name = "g", .arguments = BoxedJson()}));
}

}  // namespace
}  // namespace travik::llm::providers::openai_format
