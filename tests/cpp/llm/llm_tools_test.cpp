// Tool definitions, tool calls, tool outputs and LLM payloads: reading (text and Json values, exact texts),
// written text byte for byte, round trips, and the text helpers the provider dialects use.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/tool.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

// Selects the C++ type a table row is read as. read_tool_as turns each enumerator into one
// read_tool_both instantiation, so rows for five different types can share one table and one
// checking call.
enum class ToolTarget { definition, call, calls, output, payload };

// text_expected: where reading text words the error differently (a surplus element).
using ToolCase = testing::TargetCase<ToolTarget>;
using testing::RoundTrip;

// Every successful read is also written and read back to an equal record.
template <class T>
std::string read_tool_both(const std::string& input, bool from_text) {
  return testing::read_both<T, RoundTrip::check>(input, from_text);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when ToolTarget grows. Output is read as an optional, which is why a bare null gives "ok: null"
// for it while the same input is an error for a definition.
std::string read_tool_as(ToolTarget target, const std::string& input, bool from_text) {
  switch (target) {
    case ToolTarget::definition: return read_tool_both<ToolDefinition>(input, from_text);
    case ToolTarget::call: return read_tool_both<ToolCall>(input, from_text);
    case ToolTarget::calls: return read_tool_both<std::vector<ToolCall>>(input, from_text);
    case ToolTarget::output: return read_tool_both<std::optional<ToolOutput>>(input, from_text);
    case ToolTarget::payload: return read_tool_both<LlmPayload>(input, from_text);
  }
  // Reached only for a value outside the enumerators. The function must still return a string, and
  // this one matches no expected text in the table, so such a row would fail.
  return "unreachable";
}

// Tail of the unknown-variant message, compared character for character, so the order of the names
// matters as much as their spelling. Being a std::string lets the rows join it to a literal with
// +.
const std::string kFourKinds = "expected one of `text`, `json`, `parts`, `provider_raw`";
const std::string kSevenToolProviders =
    "expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`";

// Objects may list members in any order and carry unknown ones, which are dropped; output uses the
// declared order. Arrays are read by position. When several members are missing, the first
// declared one is named: {"description":"d"} reports `name` although `parameters` is absent too. A
// present null is a value for a Json member, so {"data":null} succeeds while {"llm_override":null}
// lacks `data`. Call arguments given as a string stay a string and are not parsed.
TEST(LlmTools, Reading) {
  // A row holds target, input, expected text and, in the surplus-element row only, a separate text
  // for reading from text. In payload arrays the first element is the kind and is not counted in
  // length errors: ["text"] is length 0 and ["provider_raw","fal"] is length 1. Output arrays may
  // omit the override, so [5] works but [] does not. Kind and provider names are case-sensitive,
  // hence the failures for `Text` and `Anthropic`. Keys inside Json values come out sorted, as
  // {"z":1,"a":null} shows.
  const std::vector<ToolCase> cases = {
      // ToolDefinition.
      {ToolTarget::definition, R"({"name":"search","description":"Web search","parameters":{"type":"object"}})",
       R"(ok: {"name":"search","description":"Web search","parameters":{"type":"object"}})"},
      {ToolTarget::definition, R"({"parameters":null,"description":"","name":""})",
       R"(ok: {"name":"","description":"","parameters":null})"},
      {ToolTarget::definition, R"(["n","d",[1,"two"]])",
       R"(ok: {"name":"n","description":"d","parameters":[1,"two"]})"},
      {ToolTarget::definition, R"({"name":"n","description":"d"})", "missing field `parameters`"},
      {ToolTarget::definition, R"({"description":"d"})", "missing field `name`"},
      {ToolTarget::definition, R"(["n","d"])", "invalid length 2, expected struct ToolDefinition with 3 elements"},
      {ToolTarget::definition, R"({"name":1,"description":"d","parameters":{}})",
       "invalid type: integer `1`, expected a string"},
      {ToolTarget::definition, "null", "invalid type: null, expected struct ToolDefinition"},
      // ToolCall.
      {ToolTarget::call, R"({"id":"c1","name":"f","arguments":null,"extra":true})",
       R"(ok: {"id":"c1","name":"f","arguments":null})"},
      {ToolTarget::call, R"({"arguments":{"b":[1.5,"x"],"a":{}},"name":"f","id":"c1"})",
       R"(ok: {"id":"c1","name":"f","arguments":{"a":{},"b":[1.5,"x"]}})"},
      {ToolTarget::call, R"({"id":"c1","name":"f","arguments":"{\"a\":1}"})",
       R"(ok: {"id":"c1","name":"f","arguments":"{\"a\":1}"})"},
      {ToolTarget::call, R"(["c1","f",{}])", R"(ok: {"id":"c1","name":"f","arguments":{}})"},
      {ToolTarget::call, R"({"id":"c1","name":"f"})", "missing field `arguments`"},
      {ToolTarget::call, R"({"name":"f"})", "missing field `id`"},
      {ToolTarget::call, R"(["c1","f"])", "invalid length 2, expected struct ToolCall with 3 elements"},
      {ToolTarget::call, R"("c1")", "invalid type: string \"c1\", expected struct ToolCall"},
      {ToolTarget::calls, R"([{"id":"a","name":"f","arguments":1},["b","g",2]])",
       R"(ok: [{"id":"a","name":"f","arguments":1},{"id":"b","name":"g","arguments":2}])"},
      {ToolTarget::calls, R"([{"id":"a","name":"f","arguments":1},{"id":"b"}])", "missing field `name`"},
      {ToolTarget::calls, R"({"id":"a"})", "invalid type: map, expected a sequence"},
      // Optional ToolOutput.
      {ToolTarget::output, "null", "ok: null"},
      {ToolTarget::output, R"({"data":null})", R"(ok: {"data":null})"},
      {ToolTarget::output, R"({"data":1,"llm_override":null,"other":2})", R"(ok: {"data":1})"},
      {ToolTarget::output, R"({"llm_override":{"kind":"text","text":"t"},"data":{"k":"v"}})",
       R"(ok: {"data":{"k":"v"},"llm_override":{"kind":"text","text":"t"}})"},
      {ToolTarget::output, R"([5])", R"(ok: {"data":5})"},
      {ToolTarget::output, R"([5,{"kind":"json","value":[true]}])",
       R"(ok: {"data":5,"llm_override":{"kind":"json","value":[true]}})"},
      {ToolTarget::output, R"({"llm_override":null})", "missing field `data`"},
      {ToolTarget::output, R"([])", "invalid length 0, expected struct ToolOutput with 2 elements"},
      {ToolTarget::output, R"([1,null,3])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
      {ToolTarget::output, R"("done")", "invalid type: string \"done\", expected struct ToolOutput"},
      // LlmPayload.
      {ToolTarget::payload, R"({"text":"hello","kind":"text"})", R"(ok: {"kind":"text","text":"hello"})"},
      {ToolTarget::payload, R"({"kind":"json","value":{"z":1,"a":null}})",
       R"(ok: {"kind":"json","value":{"a":null,"z":1}})"},
      {ToolTarget::payload,
       R"({"kind":"parts","parts":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"},"media_type":"image/png"}]})",
       R"(ok: {"kind":"parts","parts":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"},"media_type":"image/png"}]})"},
      {ToolTarget::payload, R"({"kind":"provider_raw","provider":"anthropic","value":[{"type":"text"}]})",
       R"(ok: {"kind":"provider_raw","provider":"anthropic","value":[{"type":"text"}]})"},
      {ToolTarget::payload, R"(["text","t"])", R"(ok: {"kind":"text","text":"t"})"},
      {ToolTarget::payload, R"(["provider_raw","fal",1])", R"(ok: {"kind":"provider_raw","provider":"fal","value":1})"},
      {ToolTarget::payload, R"({"text":"t"})", "missing field `kind`"},
      {ToolTarget::payload, R"({"kind":"Text","text":"t"})", "unknown variant `Text`, " + kFourKinds},
      {ToolTarget::payload, R"({"kind":2,"parts":[]})", "invalid type: integer `2`, expected variant identifier"},
      {ToolTarget::payload, R"({"kind":"text"})", "missing field `text`"},
      {ToolTarget::payload, R"({"kind":"json"})", "missing field `value`"},
      {ToolTarget::payload, R"({"kind":"parts"})", "missing field `parts`"},
      {ToolTarget::payload, R"({"kind":"provider_raw","value":1})", "missing field `provider`"},
      {ToolTarget::payload, R"({"kind":"provider_raw","provider":"Anthropic","value":1})",
       "unknown variant `Anthropic`, " + kSevenToolProviders},
      {ToolTarget::payload, R"({"kind":"provider_raw","provider":"groq","value":1})",
       "unknown variant `groq`, " + kSevenToolProviders},
      {ToolTarget::payload, R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {ToolTarget::payload, R"(["text"])", "invalid length 0, expected struct variant LlmPayload::Text with 1 element"},
      {ToolTarget::payload, R"(["provider_raw","fal"])",
       "invalid length 1, expected struct variant LlmPayload::ProviderRaw with 2 elements"},
      {ToolTarget::payload, R"("text")", "invalid type: string \"text\", expected internally tagged enum LlmPayload"},
  };
  testing::check_both_sources(cases, read_tool_as);
}

// Writing has two routes with different key orders. Direct text keeps the declared order of the
// record, while going through a Json value sorts the record's own keys as well.
TEST(LlmTools, WrittenTextAndSortedValues) {
  ToolDefinition definition{"get_weather", "Weather \"now\"", Json::parse(R"({"type":"object","properties":{}})")};
  // Only the nested parameters are sorted here, because they already are a Json value:
  // `properties` moves ahead of `type`, while `name` still leads the record.
  EXPECT_EQ(json::to_json_text(definition).value(),
            R"({"name":"get_weather","description":"Weather \"now\"","parameters":{"properties":{},"type":"object"}})");
  Json value;
  // Asserted rather than expected, since the next check reads the value this call fills.
  ASSERT_TRUE(json::to_json_value(definition, value));
  // The same definition now starts with `description`, so code that compares or stores exact bytes
  // must not mix the two routes.
  EXPECT_EQ(json::write_json_text(value),
            R"({"description":"Weather \"now\"","name":"get_weather","parameters":{"properties":{},"type":"object"}})");

  ToolOutput output{Json(1.5), LlmPayload::parts({ContentPart::text("see"),
                                                  ContentPart::image({ImageSource::base64("QQ"), "image/png"})})};
  // The kind tag is written before the parts, and each part and each source likewise starts with
  // its own type tag.
  EXPECT_EQ(json::to_json_text(output).value(),
            R"({"data":1.5,"llm_override":{"kind":"parts","parts":[{"type":"text","text":"see"},)"
            R"({"type":"image","source":{"type":"base64","data":"QQ"},"media_type":"image/png"}]}})");

  // A parts payload whose file source cannot be written fails the whole write.
  ToolOutput bad{Json(nullptr), LlmPayload::parts({ContentPart::file({ImageSource::file("\xc3"), "a/b", {}})})};
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never continues, so the path is not valid
  // text. The error comes up from the source through part, payload and output, and the caller gets
  // it instead of partial JSON.
  EXPECT_EQ(json::to_json_text(bad).error().message(), "path contains invalid UTF-8 characters");
}

TEST(LlmTools, PayloadDebugTexts) {
  // Text is shown quoted and escaped, parts only as a count, and Json contents as an ellipsis, so
  // the debug form of those kinds does not grow with the payload. The provider appears under its
  // lowercase wire name, not the enumerator's spelling.
  const std::pair<LlmPayload, std::string> cases[] = {
      {LlmPayload::text("say \"hi\""), "LlmPayload.text(\"say \\\"hi\\\"\")"},
      {LlmPayload::json(BoxedJson(travik::Json{{"a", 1}})), "LlmPayload.json(...)"},
      {LlmPayload::parts({ContentPart::text("a"), ContentPart::text("b")}), "LlmPayload.parts(<2 parts>)"},
      {LlmPayload::provider_raw(ProviderId::Anthropic, BoxedJson(travik::Json(1))),
       "LlmPayload.provider_raw(provider='anthropic', ...)"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(payload.debug_text(), text);
}

TEST(LlmTools, SplitTextParts) {
  auto image = ContentPart::image({ImageSource::url("u"), std::nullopt});
  // The image sits between the two texts to show that a non-text part neither ends the text nor
  // leaves a mark in it: "a" and "b" are still joined by a single newline, and the image goes to
  // the rest unchanged.
  auto [text, rest] = split_text_parts({ContentPart::text("a"), image, ContentPart::text("b")});
  EXPECT_EQ(text, "a\nb");
  // Must stop the test on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], image);

  auto [only_text, only_rest] = split_text_parts({image});
  // With no text parts there is nothing to join, so the result is empty and holds no newline.
  EXPECT_EQ(only_text, "");
  EXPECT_EQ(only_rest.size(), 1u);

  auto [empty_text, none] = split_text_parts({ContentPart::text(""), ContentPart::text("")});
  // Separators follow the number of text parts, not their content: two empty parts still give one
  // newline. A non-empty result therefore does not prove that some part held text.
  EXPECT_EQ(empty_text, "\n");
  EXPECT_TRUE(none.empty());
}

TEST(LlmTools, JsonTextForm) {
  // A string value is returned as its bare characters, without the outer quotes or escapes that
  // JSON text would add. Other values are returned as JSON text.
  EXPECT_EQ(json_text_form(Json("plain \"x\"")), "plain \"x\"");
  EXPECT_EQ(json_text_form(Json(nullptr)), "null");
  // Keys are sorted here too, so `a` precedes `b` although the input has them the other way round.
  EXPECT_EQ(json_text_form(Json::parse(R"({"b":1,"a":[true,0.5]})")), R"({"a":[true,0.5],"b":1})");
}

}  // namespace
}  // namespace travik::llm
