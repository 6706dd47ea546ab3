// The Chat Completions body of the three OpenAI-format dialects, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "llm/providers/openai/openai_chat_body.h"
#include "support/diag_capture.h"

namespace travik::llm::providers {
namespace {

// A fragment without outer braces, spliced into the expected texts at the place that the sorted
// keys give it.
constexpr const char* kMessages = R"("messages":[{"content":"hi","role":"user"}])";

// Gives a fresh request on each call, so one case's edit can't leak into the next.
CompletionRequest chat_body_hello() { return CompletionRequest::of({ChatMessage::user("hi")}); }

// `edit` changes the hello request before the body is built, and `expected` is the complete text,
// so a key that appears or vanishes fails the case as surely as a wrong value.
struct Case {
  const char* name;
  std::function<void(CompletionRequest&)> edit;
  ChatDialect dialect;
  bool stream;
  std::string expected;
};

TEST(OpenAiChatBody, KeysValuesAndDialects) {
  // Written with "type" first on purpose of no effect: the expected texts have "properties" first,
  // as keys come out sorted.
  const Json schema = {{"type", "object"}, {"properties", Json::object()}};
  // The float 0.7f is widened to double and so prints as 0.699999988079071, while 1.0f is exact
  // and prints as 1.0. NaN has no JSON form and goes out as null, with the key kept. The token
  // limit is "max_completion_tokens" for OpenAi and Azure but "max_tokens" for OpenAiCompat, which
  // also gets no "stream_options" when streaming.
  const Case cases[] = {
      {"minimal", [](CompletionRequest&) {}, ChatDialect::OpenAi, false,
       std::string("{") + kMessages + R"(,"model":"gpt-4.1","stream":false})"},
      {"stream flag: OpenAI asks for the stream's usage", [](CompletionRequest&) {}, ChatDialect::OpenAi, true,
       std::string("{") + kMessages + R"(,"model":"gpt-4.1","stream":true,"stream_options":{"include_usage":true}})"},
      {"stream flag: a compatible service gets the plain body", [](CompletionRequest&) {}, ChatDialect::OpenAiCompat,
       true, std::string("{") + kMessages + R"(,"model":"gpt-4.1","stream":true})"},
      {"model override", [](CompletionRequest& r) { r.model = "gpt-x"; }, ChatDialect::OpenAi, false,
       std::string("{") + kMessages + R"(,"model":"gpt-x","stream":false})"},
      {"max tokens, openai", [](CompletionRequest& r) { r.max_tokens = 256; }, ChatDialect::OpenAi, false,
       std::string(R"({"max_completion_tokens":256,)") + kMessages + R"(,"model":"gpt-4.1","stream":false})"},
      {"max tokens, compatible", [](CompletionRequest& r) { r.max_tokens = 256; }, ChatDialect::OpenAiCompat, false,
       std::string(R"({"max_tokens":256,)") + kMessages + R"(,"model":"gpt-4.1","stream":false})"},
      {"sampling widened", [](CompletionRequest& r) { r.temperature = 0.7f, r.top_p = 1.0f; }, ChatDialect::OpenAi,
       false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","stream":false,"temperature":0.699999988079071,"top_p":1.0})"},
      {"non-finite sampling", [](CompletionRequest& r) { r.temperature = std::numeric_limits<float>::quiet_NaN(); },
       ChatDialect::OpenAi, false,
       std::string("{") + kMessages + R"(,"model":"gpt-4.1","stream":false,"temperature":null})"},
      {"bare schema wrapped", [&](CompletionRequest& r) { r.response_format = BoxedJson(schema); }, ChatDialect::OpenAi,
       false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","response_format":{"json_schema":{"name":"structured_output","schema":)"
           R"({"properties":{},"type":"object"},"strict":true},"type":"json_schema"},"stream":false})"},
      {"json_schema passed through",
       [](CompletionRequest& r) {
         // The "json_schema" tag marks this as a finished response format, so it must not be
         // wrapped a second time as if it were a bare schema.
         r.response_format = BoxedJson(Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}});
       },
       ChatDialect::OpenAi, false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","response_format":{"json_schema":{"name":"x"},"type":"json_schema"},"stream":false})"},
      {"tools",
       [](CompletionRequest& r) {
         // The flat definition comes out nested: name, description and parameters move under
         // "function", beside a "type" of "function".
         r.tools.push_back(ToolDefinition{"lookup", "Finds things", BoxedJson(Json{{"type", "object"}})});
       },
       ChatDialect::OpenAi, false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","stream":false,"tools":[{"function":{"description":"Finds things",)"
           R"("name":"lookup","parameters":{"type":"object"}},"type":"function"}]})"},
      {"empty modalities and passthrough settings",
       [](CompletionRequest& r) {
         // A list that is set but empty is still sent, as "modalities":[]; leaving the option
         // unset is what omits the key.
         r.modalities = std::vector<std::string>{};
         r.image_config = BoxedJson(Json{{"size", "1k"}});
         // This option changes its name on the way out: it is sent as "audio", while image_config
         // keeps its own.
         r.audio_config = BoxedJson(Json{{"voice", "alloy"}});
       },
       ChatDialect::OpenAi, false,
       std::string(R"({"audio":{"voice":"alloy"},"image_config":{"size":"1k"},)") + kMessages +
           R"(,"modalities":[],"model":"gpt-4.1","stream":false})"},
      {"azure leaves out what the deployment fixes",
       [](CompletionRequest& r) {
         // Four of these five options must vanish: model, modalities and both media settings. Only
         // the token limit survives. They are all set so that their absence from the text means
         // something, and the default model name is absent too.
         r.model = "gpt-x";
         r.max_tokens = 5;
         r.modalities = std::vector<std::string>{"text"};
         r.image_config = BoxedJson(Json{{"size", "1k"}});
         r.audio_config = BoxedJson(Json{{"voice", "alloy"}});
       },
       ChatDialect::Azure, true,
       std::string(R"({"max_completion_tokens":5,)") + kMessages +
           R"(,"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const Case& c : cases) {
    CompletionRequest request = chat_body_hello();
    c.edit(request);
    // EXPECT lets the remaining cases run after a mismatch, and the case's name tells which one it
    // was.
    EXPECT_EQ(json::write_json_text(build_chat_body("gpt-4.1", request, c.stream, c.dialect)), c.expected) << c.name;
  }
}

// What goes out as "response_format" for each form a caller may pass, in every dialect alike.
TEST(OpenAiChatBody, ResponseFormatShapes) {
  const Json schema = {{"properties", Json::object()}, {"type", "object"}};
  // Shared by the flat and the nested case below, which shows that both forms of the same format
  // end up as the same text.
  const std::string nested_s =
      R"({"json_schema":{"name":"Person","schema":{"properties":{},"type":"object"},"strict":true},)"
      R"("type":"json_schema"})";
  // "json_object" and "text" pass through. A "json_schema" format with flat members gets all but
  // "type" moved under a "json_schema" key, extra members included; one already nested, or with
  // the tag alone, stays as it is. Anything else counts as a schema and is wrapped under the name
  // "structured_output" with strict on, even {"type":"yaml"} or a plain string.
  const struct {
    const char* name;
    Json format;
    std::string sent;
  } cases[] = {
      {"json_object as it is", {{"type", "json_object"}}, R"({"type":"json_object"})"},
      {"text as it is", {{"type", "text"}}, R"({"type":"text"})"},
      {"flat schema format nested",
       {{"name", "Person"}, {"schema", schema}, {"strict", true}, {"type", "json_schema"}},
       nested_s},
      {"flat, not strict, extra member kept",
       {{"description", "d"}, {"name", "n"}, {"schema", schema}, {"strict", false}, {"type", "json_schema"}},
       R"({"json_schema":{"description":"d","name":"n","schema":{"properties":{},"type":"object"},)"
       R"("strict":false},"type":"json_schema"})"},
      {"nested form unchanged",
       {{"json_schema", {{"name", "Person"}, {"schema", schema}, {"strict", true}}}, {"type", "json_schema"}},
       nested_s},
      {"json_schema tag alone unchanged", {{"type", "json_schema"}}, R"({"type":"json_schema"})"},
      {"bare schema wrapped", schema,
       R"({"json_schema":{"name":"structured_output","schema":{"properties":{},"type":"object"},"strict":true},)"
       R"("type":"json_schema"})"},
      {"other type wrapped",
       {{"type", "yaml"}},
       R"({"json_schema":{"name":"structured_output","schema":{"type":"yaml"},"strict":true},"type":"json_schema"})"},
      {"non-object wrapped", "x",
       R"({"json_schema":{"name":"structured_output","schema":"x","strict":true},"type":"json_schema"})"},
  };
  for (const auto& c : cases) {
    // Nine formats in three dialects, streamed and not, make 54 bodies that must agree on this one
    // member.
    for (ChatDialect dialect : {ChatDialect::OpenAi, ChatDialect::OpenAiCompat, ChatDialect::Azure}) {
      CompletionRequest request = chat_body_hello();
      request.response_format = BoxedJson(c.format);
      for (bool stream : {false, true}) {
        // at() throws when the key is absent, so a dropped format fails the test instead of being
        // compared as null.
        EXPECT_EQ(json::write_json_text(build_chat_body("m", request, stream, dialect).at("response_format")), c.sent)
            << c.name << ", dialect " << static_cast<int>(dialect) << (stream ? ", stream" : "");
      }
    }
  }
}

// Every message shape and every option: the body written straight to text is the text of the body's value, byte
// for byte, and the dropped media are warned about alike, in every dialect, streamed or not.
TEST(OpenAiChatBody, TextIsTheValuesText) {
  const std::string image_url = R"({"type":"url","url":"https://x/a.png?q=1&r=\u00e9"})";
  // Media come as URL, base64, local path, provider file and handle, with and without a media
  // type, so that both sent and dropped parts are met. The tool results include a raw override for
  // each of the three provider names, so every dialect sees its own and two foreign ones. The
  // escapes cover control characters, a surrogate pair, quotes and backslashes.
  const std::string every_shape =
      R"([{"role":"system","content":"Be brief. \u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c \ud83c\udf89 \"q\" \\ \t\n\r\b\f \u0001\u001f\u007f"},)"
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":)" +
      image_url +
      R"(},)"
      R"({"type":"image","source":{"type":"base64","data":"QUJD"}},)"
      R"({"type":"image","source":{"type":"base64","data":"QUJD"},"media_type":"image/jpeg"},)"
      R"({"type":"file","source":{"type":"url","url":"https://x/a.pdf"},"media_type":"application/pdf","filename":"a"},)"
      R"({"type":"file","source":{"type":"base64","data":"JVBE"},"media_type":"application/pdf"},)"
      R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/wav"},)"
      R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/mpeg"},)"
      R"({"type":"audio","source":{"type":"url","url":"https://x/a.wav"}},)"
      R"({"type":"video","source":{"type":"url","url":"v"}},)"
      R"({"type":"image","source":{"type":"file","path":"/a.png"}},)"
      R"({"type":"image","source":{"type":"provider_file","provider":"anthropic","id":"f1"}},)"
      R"({"type":"file","source":{"type":"handle","handle":{"id":"h1","kind":"image"}},"media_type":"x/y"},)"
      R"({"type":"text","text":""}]},)"
      R"({"role":"user","content":{"source":{"type":"base64","data":"R0lG"},"media_type":"image/gif"}},)"
      R"({"role":"user","content":{"source":{"type":"file","path":"/b.png"}},"tool_call_id":"u1"},)"
      R"({"role":"assistant","content":"Looking \u2014 now.","tool_calls":[{"id":"c1","name":"s\u00e9arch",)"
      R"("arguments":{"q":"caf\u00e9","n":-3,"x":0.1,"big":18446744073709551615,"z":[true,null,1e300]}}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c2","name":"f","arguments":"x"},)"
      R"({"id":"c3","name":"g","arguments":null}]},)"
      R"({"role":"assistant","content":[{"type":"video","source":{"type":"url","url":"v"}}],)"
      R"("tool_calls":[{"id":"c4","name":"f","arguments":{}}]},)"
      R"({"role":"tool","content":"","tool_call_id":"c1","tool_result":{"data":{"ok":true,"\u00e9":[1.5,"\n"]}}},)"
      R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"provider_raw",)"
      R"("provider":"openai","value":{"raw":2}}}},)"
      R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"provider_raw",)"
      R"("provider":"azure","value":"az"}}},)"
      R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"provider_raw",)"
      R"("provider":"openai_compat","value":"compat"}}},)"
      R"({"role":"tool","content":"","tool_call_id":"c2","tool_result":{"data":null,"llm_override":{"kind":"parts",)"
      R"("parts":[{"type":"text","text":"one"},{"type":"image","source":)" +
      image_url +
      R"(},)"
      R"({"type":"video","source":{"type":"url","url":"v"}},{"type":"audio","source":{"type":"base64","data":"UklG"}},)"
      R"({"type":"text","text":"two"}]}}},)"
      R"({"role":"tool","content":"","tool_result":{"data":null,"llm_override":{"kind":"parts",)"
      R"("parts":[{"type":"text","text":"t"},{"type":"audio","source":{"type":"file","path":"/a.wav"}}]}}},)"
      R"({"role":"tool","content":{"source":{"type":"base64","data":"QUJD"}}},)"
      R"({"role":"tool","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
      R"({"role":"tool","content":"plain"}])";
  // The bounds are the smallest signed and the largest unsigned 64-bit integers. A writer that
  // went through double would lose their last digits.
  const Json parameters = Json::parse(
      R"({"type":"object","properties":{"q":{"type":"string","description":"caf\u00e9 \"x\""},)"
      R"("n":{"type":"integer","minimum":-9223372036854775808,"maximum":18446744073709551615}},"required":["q"]})");
  // The messages are kept as text and not as objects, because each round of the loops below needs
  // a new set to move from.
  const struct {
    const char* name;
    std::string messages;
    std::function<void(CompletionRequest&)> edit;
  } cases[] = {
      {"no messages, no options", "[]", [](CompletionRequest&) {}},
      {"every message shape", every_shape, [](CompletionRequest&) {}},
      {"every option", every_shape,
       [&](CompletionRequest& r) {
         // Quotes and a non-ASCII letter in the model name make the escaping count for top-level
         // strings too, not just inside messages.
         r.model = "gpt-\u00e9\"x\"";
         // The largest unsigned 32-bit value, which a signed 32-bit conversion would turn
         // negative.
         r.max_tokens = 4294967295u;
         r.temperature = 0.7f;
         // Not exact in binary, and small enough to need an exponent or many zeros, so both
         // writers must choose the same digits and notation after widening.
         r.top_p = 1e-7f;
         // Having no response-format tag of its own, this object takes the wrapping path, which
         // the straight-to-text writer must reproduce.
         r.response_format = BoxedJson(parameters);
         r.modalities = std::vector<std::string>{"text", "audio", "\u00e9"};
         r.image_config = BoxedJson(Json::parse(R"({"size":"1k","n":2,"a":{"z":0.5,"b":[]}})"));
         r.audio_config = BoxedJson(Json::parse(R"({"voice":"alloy","format":"wav","speed":1.25})"));
         r.tools.push_back(ToolDefinition{"lookup", "Finds th\u00efngs\n", BoxedJson(parameters)});
         // Empty strings and null parameters: both forms must treat such a tool alike.
         r.tools.push_back(ToolDefinition{"", "", BoxedJson(Json())});
       }},
      {"edge numbers", R"([{"role":"user","content":"n"}])",
       [](CompletionRequest& r) {
         // Zero is a value that is set, unlike an absent limit, and both forms must make that
         // distinction in the same way.
         r.max_tokens = 0;
         // Infinity can't be written as a JSON number, so this checks that both forms replace it
         // alike.
         r.temperature = std::numeric_limits<float>::infinity();
         // Negative zero compares equal to zero, so a writer that tests the value instead of its
         // bits could lose the sign.
         r.top_p = -0.0f;
         r.response_format = BoxedJson(Json{{"type", "json_object"}});
         r.modalities = std::vector<std::string>{};
       }},
      {"denormal and NaN", R"([{"role":"user","content":"n"}])",
       [](CompletionRequest& r) {
         // The smallest positive float, about 1.4e-45, is an ordinary number once widened to
         // double, and must not be flushed to zero on one side only.
         r.temperature = std::numeric_limits<float>::denorm_min();
         r.top_p = std::numeric_limits<float>::quiet_NaN();
         // This is the flat form, so the text writer has to do the same nesting as the value
         // builder.
         r.response_format = BoxedJson(Json{{"type", "json_schema"}, {"name", "n"}, {"schema", Json::object()}});
       }},
  };
  for (const auto& c : cases) {
    // Five cases in three dialects, streamed and not: 30 pairs of bodies.
    for (ChatDialect dialect : {ChatDialect::OpenAi, ChatDialect::OpenAiCompat, ChatDialect::Azure}) {
      for (bool stream : {false, true}) {
        // Parsed anew in each round, since the list is moved into the request below.
        auto messages = json::from_json_text<std::vector<ChatMessage>>(c.messages);
        // The result is dereferenced next, so a parse failure must end the test here, with the
        // parser's own message.
        ASSERT_TRUE(messages) << c.name << ": " << messages.error().display();
        CompletionRequest request = CompletionRequest::of(std::move(*messages));
        c.edit(request);
        // Created after parsing and editing, so that what it holds comes from building the body.
        testing::DiagCapture capture;
        const std::string text = chat_body_text("gpt-4.1", request, stream, dialect);
        // The warnings of the text form have to be taken before the value form is built, or the
        // two sets would run together.
        const auto text_warnings = capture.take();
        // Building the value here also logs its warnings, which the take() below then reads; the
        // order of these two checks matters.
        EXPECT_EQ(text, json::write_json_text(build_chat_body("gpt-4.1", request, stream, dialect)))
            << c.name << ", dialect " << static_cast<int>(dialect) << (stream ? ", stream" : "");
        // Comparing the lists catches a dropped part that one form reports and the other passes
        // over, which equal bodies alone would not show.
        EXPECT_EQ(text_warnings, capture.take()) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace travik::llm::providers
