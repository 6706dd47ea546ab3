// Completion requests and responses and embedding responses: reading from text and from Json values with
// the reader's exact texts, the written text byte for byte, and a long conversation with tool calls
// surviving a round trip.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/finish_reason.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

// Names the record type that a table row is read as, so that rows for all three records can share
// one case type and one checker.
enum class CompletionTarget { request, response, embedding };

using CompletionCase = testing::TargetCase<CompletionTarget>;
using testing::read_both;

// Turns the runtime target of a row into the matching read_both instantiation. As the expected
// strings show, a successful read comes back as "ok: " followed by the record written out again,
// and a failed one as the bare error message, so one string comparison covers both outcomes.
// from_text chooses between the text reader and the Json value reader.
std::string read_completion_as(CompletionTarget target, const std::string& input, bool from_text) {
  switch (target) {
    case CompletionTarget::request: return read_both<CompletionRequest>(input, from_text);
    case CompletionTarget::response: return read_both<CompletionResponse>(input, from_text);
    case CompletionTarget::embedding: return read_both<EmbeddingResponse>(input, from_text);
  }
  // Reached only if target holds a value outside the enumerators. A new enumerator needs its own
  // case above, or its rows will be compared with this word.
  return "unreachable";
}

// Runs each row through both sources, JSON text and an already parsed Json value. Three strings in
// a row mean that both sources must give the same result. A fourth string is for rows where the
// messages differ: "trailing characters" can only come from the text reader, since a parsed value
// has no characters left over.
void run_cases(const std::vector<CompletionCase>& cases) { testing::check_both_sources(cases, read_completion_as); }

constexpr CompletionTarget kReq = CompletionTarget::request;
constexpr CompletionTarget kResp = CompletionTarget::response;
constexpr CompletionTarget kEmb = CompletionTarget::embedding;

// What a response holding nothing but its model writes. All fourteen keys appear, with lists as []
// and absent options as null, whereas a request leaves its absent options out. Several rows that
// reach the same record by different inputs share this text, so a new response field has to be
// added here in its declared place.
const std::string kEmptyResponse =
    R"(ok: {"content":null,"tool_calls":[],"reasoning":null,"citations":[],"artifacts":[],"usage":null,)"
    R"("model":"m","finish_reason":null,"cost":null,"timing":null,"images":[],"audio":[],"videos":[],)"
    R"("metadata":null})";

// Messages and tools are the two required fields, and a list that is null is refused instead of
// being read as empty. Unknown keys are skipped, and the written text follows the record's own
// field order whatever order the input used. When both required fields are missing, the error
// names messages, the first one declared.
TEST(LlmCompletionRequest, ReadsObjectsAndArrays) {
  // Numbers show how options are stored. 0.7 is narrowed to a 32-bit float and widened again for
  // writing, which gives 0.699999988079071, and an integer 1 for top_p is written as 1.0.
  // max_tokens is an unsigned 32-bit number: 4294967295 is the largest that fits, while
  // 4294967296, -1 and 1.5 are each refused with a message of their own. In the array form absent
  // options must still be given as null, so two elements are too few and eleven too many.
  run_cases({
      {kReq, R"({"messages":[],"tools":[]})", R"(ok: {"messages":[],"tools":[]})"},
      {kReq, R"({"tools":[],"messages":[{"role":"user","content":"hi"}],"extra":[1,{"x":2}]})",
       R"(ok: {"messages":[{"role":"user","content":"hi"}],"tools":[]})"},
      {kReq, R"({"messages":[]})", "missing field `tools`"},
      {kReq, R"({"tools":[]})", "missing field `messages`"},
      {kReq, R"({})", "missing field `messages`"},
      {kReq, R"({"messages":null,"tools":[]})", "invalid type: null, expected a sequence"},
      // Options: missing or null is absent; JSON options keep any other value, falsy ones included.
      {kReq,
       R"({"messages":[],"tools":[],"temperature":null,"max_tokens":null,"top_p":null,"response_format":null,)"
       R"("model":null,"modalities":null,"image_config":null,"audio_config":null})",
       R"(ok: {"messages":[],"tools":[]})"},
      {kReq, R"({"messages":[],"tools":[],"temperature":0.7,"top_p":1,"max_tokens":4294967295})",
       R"(ok: {"messages":[],"tools":[],"temperature":0.699999988079071,"max_tokens":4294967295,"top_p":1.0})"},
      {kReq, R"({"messages":[],"tools":[],"image_config":0,"audio_config":false,"response_format":[]})",
       R"(ok: {"messages":[],"tools":[],"response_format":[],"image_config":0,"audio_config":false})"},
      {kReq, R"({"messages":[],"tools":[],"modalities":["image","text"],"model":"gpt-4o"})",
       R"(ok: {"messages":[],"tools":[],"model":"gpt-4o","modalities":["image","text"]})"},
      {kReq, R"({"messages":[],"tools":[],"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {kReq, R"({"messages":[],"tools":[],"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {kReq, R"({"messages":[],"tools":[],"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {kReq, R"({"messages":[],"tools":[],"temperature":"hot"})", R"(invalid type: string "hot", expected f32)"},
      {kReq, R"({"messages":[],"tools":[],"model":5})", "invalid type: integer `5`, expected a string"},
      {kReq, R"({"messages":[],"tools":[],"modalities":"text"})",
       R"(invalid type: string "text", expected a sequence)"},
      {kReq, R"({"messages":[],"tools":[{"name":"f","description":"d"}]})", "missing field `parameters`"},
      // The array form holds all ten fields.
      {kReq, R"([[],[],null,null,null,null,null,null,null,null])", R"(ok: {"messages":[],"tools":[]})"},
      {kReq, R"([[],[],0.5,7,null,{"type":"text"},"m",["text"],null,{}])",
       R"(ok: {"messages":[],"tools":[],"temperature":0.5,"max_tokens":7,"response_format":{"type":"text"},)"
       R"("model":"m","modalities":["text"],"audio_config":{}})"},
      {kReq, R"([[],[]])", "invalid length 2, expected struct CompletionRequest with 10 elements"},
      {kReq, R"([[],[],null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array", "trailing characters"},
      {kReq, R"("x")", R"(invalid type: string "x", expected struct CompletionRequest)"},
      {kReq, R"(null)", "invalid type: null, expected struct CompletionRequest"},
  });
}

// A Json object holds a key at most once, so a repeat can be noticed only while reading text. The
// case stands outside the shared tables because the two sources cannot agree on it.
TEST(LlmCompletionRequest, RepeatedKeyFailsOnlyInText) {
  const std::string input = R"({"messages":[],"tools":[],"tools":[]})";
  auto from_text = json::from_json_text<CompletionRequest>(input);
  ASSERT_FALSE(from_text);
  // The column is that of the closing quote of the second "tools": the key before it ends at
  // column 22, its value at 25, the comma is 26, and the repeated key spans 27 to 33. Changing the
  // input above moves this number.
  EXPECT_EQ(from_text.error().display(), "duplicate field `tools` at line 1 column 33");
}

// Sets all ten fields, so a field that is lost, renamed or moved by either writer shows up in the
// comparisons. A field added to the request should be set here too, otherwise the round trip below
// says nothing about it.
CompletionRequest full_request() {
  CompletionRequest request = CompletionRequest::of({ChatMessage::system("be brief"), ChatMessage::user("hi")});
  request.tools.push_back(ToolDefinition{"get_weather", "Weather of a city",
                                         Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")});
  // Neither 0.7f nor 0.9f is exact in binary, so the expected texts carry the longer digits of the
  // widened values, 0.699999988079071 and 0.8999999761581421.
  request.temperature = 0.7f;
  request.max_tokens = 100;
  request.top_p = 0.9f;
  request.response_format = BoxedJson(Json::parse(R"({"type":"json_object"})"));
  request.model = "gpt-4o";
  request.modalities = std::vector<std::string>{"image", "text"};
  request.image_config = BoxedJson(Json::parse(R"({"size":"1024x1024"})"));
  // Voice is given before format on purpose for the expected texts: both written forms show format
  // first, because a Json object keeps its keys sorted. The same happens to the tool parameters,
  // where type is given first and properties is written first.
  request.audio_config = BoxedJson(Json::parse(R"({"voice":"alloy","format":"mp3"})"));
  return request;
}

// The same record has two layouts. Writing straight to text follows the declared field order, from
// messages to audio_config, and only the free-form Json inside it is sorted. Going through a Json
// value sorts the keys at every level, so audio_config comes first and top_p last.
TEST(LlmCompletionRequest, WritesDeclarationOrderAsTextAndSortedKeysAsValue) {
  const CompletionRequest request = full_request();
  EXPECT_EQ(json::to_json_text(request).value(),
            R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("tools":[{"name":"get_weather","description":"Weather of a city","parameters":)"
            R"({"properties":{"city":{"type":"string"}},"type":"object"}}],)"
            R"("temperature":0.699999988079071,"max_tokens":100,"top_p":0.8999999761581421,)"
            R"("response_format":{"type":"json_object"},"model":"gpt-4o","modalities":["image","text"],)"
            R"("image_config":{"size":"1024x1024"},"audio_config":{"format":"mp3","voice":"alloy"}})");

  // The value is filled through an output argument and the call reports success, so it has to be
  // asserted before the value is used.
  Json value;
  ASSERT_TRUE(json::to_json_value(request, value));
  EXPECT_EQ(json::write_json_text(value),
            R"({"audio_config":{"format":"mp3","voice":"alloy"},"image_config":{"size":"1024x1024"},)"
            R"("max_tokens":100,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
            R"("modalities":["image","text"],"model":"gpt-4o","response_format":{"type":"json_object"},)"
            R"("temperature":0.699999988079071,"tools":[{"description":"Weather of a city","name":"get_weather",)"
            R"("parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}],"top_p":0.8999999761581421})");

  // Both layouts must read back to an equal record, which shows that key order carries no meaning.
  // The float options survive as well: widening to double loses nothing, and narrowing the written
  // digits gives the same float again.
  auto back = json::from_json_value<CompletionRequest>(value);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, request);
  auto from_text = json::from_json_text<CompletionRequest>(json::to_json_text(request).value());
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, request);
}

// JSON has no way to write NaN or infinity, so such an option is written as null, and the reader
// takes null as absent. A request with a non-finite option therefore does not come back equal to
// itself, which is why this test looks at single fields instead of comparing whole records.
TEST(LlmCompletionRequest, NonFiniteOptionsComeBackAbsent) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    CompletionRequest request = CompletionRequest::of({});
    request.temperature = bad;
    request.top_p = bad;
    Json value;
    ASSERT_TRUE(json::to_json_value(request, value));
    // The key has to be there with a null value; at() throws if it was dropped. That differs from
    // an option that was never set, which is left out altogether.
    EXPECT_TRUE(value.at("temperature").is_null()) << bad;
    auto back = json::from_json_value<CompletionRequest>(value);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->temperature.has_value()) << bad;
    EXPECT_FALSE(back->top_p.has_value()) << bad;
    // The text form makes the same distinction: temperature and top_p are set but not finite and
    // appear as null, while the unset max_tokens does not appear.
    EXPECT_EQ(json::to_json_text(request).value(), R"({"messages":[],"tools":[],"temperature":null,"top_p":null})");
  }
}

// A failure deep inside one message has to fail the whole write. Nothing may be replaced or left
// out silently, and both writers must report it.
TEST(LlmCompletionRequest, WriteFailsWhenAMediaSourceCannotBeWritten) {
  CompletionRequest request = CompletionRequest::of({});
  ChatMessage message;
  // The byte 0xff never occurs in valid UTF-8, so this file name cannot be put into a JSON string.
  message.content = MessageContent::image(ImageContent{ImageSource::file(std::string("bad\xff")), std::nullopt});
  request.messages.push_back(std::move(message));
  auto text = json::to_json_text(request);
  ASSERT_FALSE(text);
  // The value writer has to refuse the name by itself. If it stored the bytes as they are, the
  // error would appear only later, when the value is turned into text.
  Json value;
  EXPECT_FALSE(json::to_json_value(request, value));
}

// A list may be missing but not null, while an optional field may be either. Nested records keep
// their own required fields: reasoning needs text and redacted, usage needs total_tokens, a
// citation needs url, a tool call needs arguments and an artifact needs content. An error inside a
// nested record fails the whole response.
TEST(LlmCompletionResponse, ReadsWithOnlyTheModelRequired) {
  // In the array form model is the seventh element, at index 6, so seven elements are the shortest
  // form accepted and fourteen the longest. A fifteenth is reported differently by the two
  // sources.
  run_cases({
      {kResp, R"({"model":"m"})", kEmptyResponse},
      {kResp, R"({"model":"m","metadata_extra":{"a":1},"unknown":null})", kEmptyResponse},
      {kResp,
       R"({"model":"m","content":null,"reasoning":null,"usage":null,"finish_reason":null,"cost":null,)"
       R"("timing":null,"metadata":null})",
       kEmptyResponse},
      {kResp, R"({})", "missing field `model`"},
      {kResp, R"({"content":"hi"})", "missing field `model`"},
      {kResp, R"({"model":null})", "invalid type: null, expected a string"},
      {kResp, R"({"model":"m","tool_calls":null})", "invalid type: null, expected a sequence"},
      {kResp, R"({"model":"m","images":{}})", "invalid type: map, expected a sequence"},
      {kResp, R"({"model":"m","cost":"2"})", R"(invalid type: string "2", expected f64)"},
      {kResp, R"({"model":"m","reasoning":{"text":"t"}})", "missing field `redacted`"},
      {kResp, R"({"model":"m","reasoning":{"redacted":true}})", "missing field `text`"},
      {kResp, R"({"model":"m","reasoning":{"text":"t","redacted":0}})",
       "invalid type: integer `0`, expected a boolean"},
      {kResp, R"({"model":"m","usage":{"prompt_tokens":1,"completion_tokens":2}})", "missing field `total_tokens`"},
      {kResp, R"({"model":"m","citations":[{"url":"u","start":-1}]})", "invalid value: integer `-1`, expected usize"},
      {kResp, R"({"model":"m","citations":[{"title":"t"}]})", "missing field `url`"},
      {kResp, R"({"model":"m","tool_calls":[{"id":"a","name":"f"}]})", "missing field `arguments`"},
      {kResp, R"({"model":"m","artifacts":[{"kind":"svg"}]})", "missing field `content`"},
      // Array form: stops anywhere after the model element.
      {kResp, R"([null,[],null,[],[],null,"m"])", kEmptyResponse},
      {kResp, R"([null,[],null,[],[],null,"m",null,null,null,[],[],[],null])", kEmptyResponse},
      // The length named is the index of the missing model element, as for every record with defaults.
      {kResp, R"([null])", "invalid length 6, expected struct CompletionResponse with 14 elements"},
      {kResp, R"([])", "invalid length 6, expected struct CompletionResponse with 14 elements"},
      {kResp, R"([null,[],null,[],[],null,"m",null,null,null,[],[],[],null,1])",
       "invalid length 15, expected fewer elements in array", "trailing characters"},
      {kResp, R"(5)", "invalid type: integer `5`, expected struct CompletionResponse"},
  });
}

// Fills the nested records with as little as they accept and checks what each one adds when
// written.
TEST(LlmCompletionResponse, ReadsEveryPart) {
  // Usage comes in array form with three of its seven counts, and metadata has its keys out of
  // order, so one input covers both the short form and the sorting.
  const std::string input =
      R"({"content":"Hi","tool_calls":[{"id":"c1","name":"f","arguments":"{}"}],)"
      R"("reasoning":{"text":"think","redacted":false},"citations":[{"url":"u"}],)"
      R"("artifacts":[{"kind":"custom","name":"chart","content":"x"}],)"
      R"("usage":[12,3,15],"model":"gpt-4o","finish_reason":"STOP","cost":0,"timing":{"total_ms":1200},)"
      R"("images":[{"media":{"url":"https://x/i.png","media_type":{"type":"png"},"metadata":null},"width":64}],)"
      R"("audio":[],"videos":[],"metadata":{"b":1,"a":2}})";
  // The short usage [12,3,15] is written as an object with the four other counts at 0, the integer
  // cost 0 becomes 0.0, and metadata comes out as a before b. Reasoning, citations, artifacts and
  // timing spell out absent options as null, while the image shows only the width it was given.
  const std::string written =
      R"(ok: {"content":"Hi","tool_calls":[{"id":"c1","name":"f","arguments":"{}"}],)"
      R"("reasoning":{"text":"think","signature":null,"redacted":false,"effort":null},)"
      R"("citations":[{"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,)"
      R"("metadata":null}],"artifacts":[{"kind":"custom","name":"chart","content":"x","metadata":null}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"reasoning_tokens":0,)"
      R"("cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0},"model":"gpt-4o",)"
      R"("finish_reason":"STOP","cost":0.0,"timing":{"queue_ms":null,"execution_ms":null,"total_ms":1200},)"
      R"("images":[{"media":{"url":"https://x/i.png","media_type":{"type":"png"},"metadata":null},"width":64}],)"
      R"("audio":[],"videos":[],"metadata":{"a":2,"b":1}})";
  run_cases({{kResp, input, written}});

  // Reads the input once more to look at the typed fields, since the comparison above sees only
  // what was written.
  auto response = json::from_json_text<CompletionResponse>(input);
  ASSERT_TRUE(response);
  // The raw finish text is kept; normalising is the caller's step.
  EXPECT_EQ(*response->finish_reason, "STOP");
  // The provider's upper-case spelling still maps to the stop kind.
  EXPECT_EQ(FinishReason::from_provider_string(*response->finish_reason).kind(), FinishReason::Kind::stop);
  EXPECT_EQ(response->cost, 0.0);
  EXPECT_EQ(response->tool_calls.at(0).arguments.get(), Json("{}"));  // a string stays a string
}

// Metadata may be null but its key must be present, unlike in a completion response, while usage,
// cost and timing may be missing and are then written as null.
TEST(LlmEmbeddingResponse, ReadsWithMetadataRequired) {
  // Vector elements are 32-bit floats, so 0.1 is written as 0.10000000149011612 and the integer 2
  // as 2.0. Rows may differ in length. The array form needs all six elements, because the required
  // metadata stands last: five elements fail with "invalid length 5".
  run_cases({
      {kEmb, R"({"embeddings":[[0.1,2],[]],"model":"e","metadata":null})",
       R"(ok: {"embeddings":[[0.10000000149011612,2.0],[]],"model":"e","usage":null,"cost":null,"timing":null,)"
       R"("metadata":null})"},
      {kEmb,
       R"({"embeddings":[],"model":"e","usage":{"prompt_tokens":4,"completion_tokens":0,"total_tokens":4},)"
       R"("cost":1,"timing":null,"metadata":{"id":"x"}})",
       R"(ok: {"embeddings":[],"model":"e","usage":{"prompt_tokens":4,"completion_tokens":0,"total_tokens":4,)"
       R"("reasoning_tokens":0,"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0},)"
       R"("cost":1.0,"timing":null,"metadata":{"id":"x"}})"},
      {kEmb, R"({"embeddings":[],"model":"e"})", "missing field `metadata`"},
      {kEmb, R"({"model":"e","metadata":null})", "missing field `embeddings`"},
      {kEmb, R"({"embeddings":[],"metadata":null})", "missing field `model`"},
      {kEmb, R"({"embeddings":[["a"]],"model":"e","metadata":null})", R"(invalid type: string "a", expected f32)"},
      {kEmb, R"({"embeddings":[1],"model":"e","metadata":null})", "invalid type: integer `1`, expected a sequence"},
      {kEmb, R"([[[1]],"e",null,null,null,null])",
       R"(ok: {"embeddings":[[1.0]],"model":"e","usage":null,"cost":null,"timing":null,"metadata":null})"},
      {kEmb, R"([[[1]],"e",null,null,null])", "invalid length 5, expected struct EmbeddingResponse with 6 elements"},
      {kEmb, R"(true)", "invalid type: boolean `true`, expected struct EmbeddingResponse"},
  });
}

// A long agent conversation: user turns, assistant turns with tool calls, tool results.
CompletionRequest long_conversation(std::size_t message_count) {
  // The system message counts towards message_count, and each turn adds exactly one message, so
  // the list ends at the requested size. A count of 0 still gives that one message. For 500 the
  // turns run from 0 to 498, and since 498 is divisible by 3 the conversation ends on a user
  // message, not on a call without its result.
  CompletionRequest request;
  request.messages.push_back(ChatMessage::system("You are a careful assistant."));
  for (std::size_t turn = 0; request.messages.size() < message_count; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    switch (turn % 3) {
      case 0:
        request.messages.push_back(ChatMessage::user("What is the weather in city " + std::to_string(turn) + "?"));
        break;
      case 1: {
        ChatMessage call = ChatMessage::assistant("");
        // The arguments are a Json object here, where the response test above uses a string. Both
        // shapes have to survive.
        call.tool_calls.push_back(
            ToolCall{id, "get_weather", Json{{"city", "city " + std::to_string(turn)}, {"unit", "celsius"}}});
        request.messages.push_back(std::move(call));
        break;
      }
      default: {
        ChatMessage result = ChatMessage::tool("{\"temp\": 21.5, \"sky\": \"clear \\u2600\"}");
        // Links the result to the call of the turn before: turn 4 makes call_4 and turn 5 answers
        // it. This branch runs only when turn % 3 is 2, so turn is at least 2 and the unsigned
        // subtraction cannot wrap.
        result.tool_call_id = "call_" + std::to_string(turn - 1);
        result.name = "get_weather";
        request.messages.push_back(std::move(result));
      }
    }
  }
  request.tools.push_back(
      ToolDefinition{"get_weather", "Current weather", Json::parse(R"({"type":"object","required":["city"]})")});
  request.temperature = 0.2f;
  return request;
}

// Size and nesting are the point here: hundreds of messages of four roles, with calls and results
// tied together by id, go through text and through a value.
TEST(LlmCompletionRequest, LongConversationWithToolCallsRoundTrips) {
  const CompletionRequest request = long_conversation(500);
  ASSERT_EQ(request.messages.size(), 500u);

  auto text = json::to_json_text(request);
  ASSERT_TRUE(text);
  auto from_text = json::from_json_text<CompletionRequest>(*text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, request);
  // Writing the record that was read back must give the same bytes, which also catches a
  // difference that record equality might not see.
  EXPECT_EQ(json::to_json_text(*from_text).value(), *text);

  Json value;
  ASSERT_TRUE(json::to_json_value(request, value));
  auto from_value = json::from_json_value<CompletionRequest>(value);
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, request);
  // The value form and the text form hold the same JSON.
  EXPECT_EQ(Json::parse(*text), value);
}

}  // namespace
}  // namespace travik::llm
