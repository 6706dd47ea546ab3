// The Chat Completions body of the three OpenAI-format dialects, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "llm/providers/openai/openai_chat_body.h"

namespace travik::llm::providers {
namespace {

constexpr const char* kMessages = R"("messages":[{"content":"hi","role":"user"}])";

CompletionRequest chat_body_hello() { return CompletionRequest::of({ChatMessage::user("hi")}); }

struct Case {
  const char* name;
  std::function<void(CompletionRequest&)> edit;
  ChatDialect dialect;
  bool stream;
  std::string expected;
};

TEST(OpenAiChatBody, KeysValuesAndDialects) {
  const Json schema = {{"type", "object"}, {"properties", Json::object()}};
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
         r.response_format = BoxedJson(Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}});
       },
       ChatDialect::OpenAi, false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","response_format":{"json_schema":{"name":"x"},"type":"json_schema"},"stream":false})"},
      {"tools",
       [](CompletionRequest& r) {
         r.tools.push_back(ToolDefinition{"lookup", "Finds things", BoxedJson(Json{{"type", "object"}})});
       },
       ChatDialect::OpenAi, false,
       std::string("{") + kMessages +
           R"(,"model":"gpt-4.1","stream":false,"tools":[{"function":{"description":"Finds things",)"
           R"("name":"lookup","parameters":{"type":"object"}},"type":"function"}]})"},
      {"empty modalities and passthrough settings",
       [](CompletionRequest& r) {
         r.modalities = std::vector<std::string>{};
         r.image_config = BoxedJson(Json{{"size", "1k"}});
         r.audio_config = BoxedJson(Json{{"voice", "alloy"}});
       },
       ChatDialect::OpenAi, false,
       std::string(R"({"audio":{"voice":"alloy"},"image_config":{"size":"1k"},)") + kMessages +
           R"(,"modalities":[],"model":"gpt-4.1","stream":false})"},
      {"azure leaves out what the deployment fixes",
       [](CompletionRequest& r) {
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
    EXPECT_EQ(json::write_json_text(build_chat_body("gpt-4.1", request, c.stream, c.dialect)), c.expected) << c.name;
  }
}

// What goes out as "response_format" for each form a caller may pass, in every dialect alike.
TEST(OpenAiChatBody, ResponseFormatShapes) {
  const Json schema = {{"properties", Json::object()}, {"type", "object"}};
  const std::string nested_s =
      R"({"json_schema":{"name":"Person","schema":{"properties":{},"type":"object"},"strict":true},)"
      R"("type":"json_schema"})";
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
    for (ChatDialect dialect : {ChatDialect::OpenAi, ChatDialect::OpenAiCompat, ChatDialect::Azure}) {
      CompletionRequest request = chat_body_hello();
      request.response_format = BoxedJson(c.format);
      for (bool stream : {false, true}) {
        EXPECT_EQ(json::write_json_text(build_chat_body("m", request, stream, dialect).at("response_format")), c.sent)
            << c.name << ", dialect " << static_cast<int>(dialect) << (stream ? ", stream" : "");
      }
    }
  }
}

}  // namespace
}  // namespace travik::llm::providers
