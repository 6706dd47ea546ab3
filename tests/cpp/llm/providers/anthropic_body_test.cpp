// The Anthropic Messages body, byte for byte: member order, system text and the JSON-mode instruction, roles,
// tool calls and results, media blocks and the media that is dropped with a warning.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "llm/providers/anthropic/anthropic_body.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "support/diag_capture.h"

namespace travik::llm::providers {
namespace {

using anthropic::build_messages_body;

constexpr const char* kModel = "claude-sonnet-4-5-20250929";

std::string body_text(const CompletionRequest& request, bool stream = false) {
  return json::write_json_text(build_messages_body(kModel, request, stream));
}

// The body around `messages` (the JSON text of the array) with no option set.
std::string plain_body(const std::string& messages, bool stream = false) {
  return R"({"max_tokens":4096,"messages":)" + messages + R"(,"model":"claude-sonnet-4-5-20250929","stream":)" +
         (stream ? "true" : "false") + "}";
}

ChatMessage with_content(Role role, MessageContent content) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

ChatMessage tool_message(std::string call_id, std::optional<ToolOutput> result, std::string text = "") {
  ChatMessage message = ChatMessage::tool(std::move(text));
  message.tool_call_id = std::move(call_id);
  message.tool_result = std::move(result);
  return message;
}

ImageContent image(ImageSource source, std::optional<std::string> media_type = std::nullopt) {
  return ImageContent{std::move(source), std::move(media_type)};
}

ContentHandle handle() {
  ContentHandle h;
  h.id = "blob-7";
  return h;
}

TEST(AnthropicBody, MembersOptionsAndSystemText) {
  const Json schema = {{"type", "object"}, {"properties", {{"b", {{"type", "string"}}}, {"a", Json::object()}}}};
  const std::string instruction =
      "You must respond with a JSON object that matches this exact JSON Schema:\\n\\n{\\n  \\\"properties\\\": {\\n"
      "    \\\"a\\\": {},\\n    \\\"b\\\": {\\n      \\\"type\\\": \\\"string\\\"\\n    }\\n  },\\n  \\\"type\\\": "
      "\\\"object\\\"\\n}\\n\\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
  const std::string hi = R"([{"content":"hi","role":"user"}])";
  struct Case {
    const char* name;
    std::function<void(CompletionRequest&)> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"defaults", [](CompletionRequest&) {}, plain_body(hi)},
      {"every option",
       [](CompletionRequest& r) {
         r.max_tokens = 300, r.temperature = 0.7f, r.top_p = 0.5f, r.model = "claude-x";
         r.tools.push_back(ToolDefinition{"get_weather", "Weather by city",
                                          BoxedJson(Json{{"type", "object"}, {"required", {"city"}}})});
         r.modalities = std::vector<std::string>{"text"};
       },
       R"({"max_tokens":300,"messages":)" + hi +
           R"(,"model":"claude-x","stream":false,"temperature":0.699999988079071,"tools":[{"description":)"
           R"("Weather by city","input_schema":{"required":["city"],"type":"object"},"name":"get_weather"}],)"
           R"("top_p":0.5})"},
      {"non-finite sampling is null",
       [](CompletionRequest& r) {
         r.temperature = std::numeric_limits<float>::infinity(), r.top_p = std::numeric_limits<float>::quiet_NaN();
       },
       R"({"max_tokens":4096,"messages":)" + hi +
           R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"temperature":null,"top_p":null})"},
      {"empty model is kept", [](CompletionRequest& r) { r.model = ""; },
       R"({"max_tokens":4096,"messages":)" + hi + R"(,"model":"","stream":false})"},
      {"two system texts joined, empty one counts",
       [](CompletionRequest& r) {
         r.messages = {ChatMessage::system("Be brief."), ChatMessage::user("hi"), ChatMessage::system(""),
                       ChatMessage::system("Use French.")};
       },
       R"({"max_tokens":4096,"messages":)" + hi +
           R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"system":"Be brief.\n\n\n\nUse French."})"},
      {"system without text adds nothing",
       [](CompletionRequest& r) {
         r.messages.insert(r.messages.begin(),
                           with_content(Role::System, MessageContent::image(image(ImageSource::url("u")))));
       },
       plain_body(hi)},
      {"only system messages", [](CompletionRequest& r) { r.messages = {ChatMessage::system("S")}; },
       R"({"max_tokens":4096,"messages":[],"model":"claude-sonnet-4-5-20250929","stream":false,"system":"S"})"},
      {"json_schema format: its schema, after the system text",
       [&](CompletionRequest& r) {
         r.messages.insert(r.messages.begin(), ChatMessage::system("S"));
         r.response_format =
             BoxedJson(Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", schema}}}});
       },
       R"({"max_tokens":4096,"messages":)" + hi +
           R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"system":"S\n\n)" + instruction + R"("})"},
      {"bare schema alone", [&](CompletionRequest& r) { r.response_format = BoxedJson(schema); },
       R"({"max_tokens":4096,"messages":)" + hi + R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"system":")" +
           instruction + R"("})"},
      {"flat schema format: its schema",
       [&](CompletionRequest& r) {
         r.response_format =
             BoxedJson(Json{{"name", "x"}, {"schema", schema}, {"strict", true}, {"type", "json_schema"}});
       },
       R"({"max_tokens":4096,"messages":)" + hi + R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"system":")" +
           instruction + R"("})"},
      {"text format: no instruction",
       [&](CompletionRequest& r) {
         r.messages.insert(r.messages.begin(), ChatMessage::system("S"));
         r.response_format = BoxedJson(Json{{"type", "text"}});
       },
       R"({"max_tokens":4096,"messages":)" + hi +
           R"(,"model":"claude-sonnet-4-5-20250929","stream":false,"system":"S"})"},
  };
  for (const Case& c : cases) {
    CompletionRequest request = CompletionRequest::of({ChatMessage::user("hi")});
    c.edit(request);
    EXPECT_EQ(body_text(request), c.expected) << c.name;
  }
  EXPECT_EQ(body_text(CompletionRequest::of({ChatMessage::user("hi")}), true), plain_body(hi, true));
}

TEST(AnthropicBody, JsonObjectFormatIsTheWholeValue) {
  EXPECT_EQ(anthropic::json_mode_instruction(Json{{"type", "json_object"}}),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n{\n  \"type\": "
            "\"json_object\"\n}\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.");
  // Arrays, empty containers, numbers and escapes inside the pretty form.
  const Json schema = {{"enum", {"a\"b", 1.5, nullptr}}, {"items", Json::array()}, {"properties", Json::object()}};
  EXPECT_EQ(anthropic::json_mode_instruction(schema),
            "You must respond with a JSON object that matches this exact JSON Schema:\n\n{\n  \"enum\": [\n    "
            "\"a\\\"b\",\n    1.5,\n    null\n  ],\n  \"items\": [],\n  \"properties\": {}\n}\n\nRespond with ONLY the "
            "JSON object — no other text, no markdown, no code fences.");
  EXPECT_EQ(anthropic::json_mode_instruction(Json("bare")).substr(74, 6), "\"bare\"");
}

TEST(AnthropicBody, RolesToolCallsAndToolResults) {
  ChatMessage call_turn = ChatMessage::assistant("");
  call_turn.tool_calls = {ToolCall{"toolu_1", "get_weather", BoxedJson(Json{{"city", "Paris"}, {"unit", "c"}})},
                          ToolCall{"toolu_2", "noop", BoxedJson()}};
  ChatMessage worded_call = call_turn;
  worded_call.content = MessageContent::text("Let me check.");
  ChatMessage media_call = call_turn;
  media_call.content =
      MessageContent::parts({ContentPart::text("a"), ContentPart::image(image(ImageSource::url("u")))});

  struct Case {
    const char* name;
    ChatMessage message;
    std::string expected;
  };
  const std::string calls =
      R"({"id":"toolu_1","input":{"city":"Paris","unit":"c"},"name":"get_weather","type":"tool_use"},)"
      R"({"id":"toolu_2","input":null,"name":"noop","type":"tool_use"})";
  const Case cases[] = {
      {"assistant text", ChatMessage::assistant("Hello"), R"({"content":"Hello","role":"assistant"})"},
      {"empty assistant text stays a string", ChatMessage::assistant(""), R"({"content":"","role":"assistant"})"},
      {"tool calls without text", call_turn, R"({"content":[)" + calls + R"(],"role":"assistant"})"},
      {"tool calls after their text", worded_call,
       R"({"content":[{"text":"Let me check.","type":"text"},)" + calls + R"(],"role":"assistant"})"},
      {"tool calls drop media, keep text", media_call,
       R"({"content":[{"text":"a","type":"text"},)" + calls + R"(],"role":"assistant"})"},
      {"tool without call id is a user message", ChatMessage::tool("42"), R"({"content":"42","role":"user"})"},
      {"tool text result", tool_message("toolu_1", std::nullopt, "sunny"),
       R"({"content":[{"content":"sunny","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"})"},
      {"tool object result as one text block",
       tool_message("toolu_1", ToolOutput{BoxedJson(Json{{"temp", 21}, {"city", "Paris"}}), std::nullopt}),
       R"({"content":[{"content":[{"text":"{\"city\":\"Paris\",\"temp\":21}","type":"text"}],)"
       R"("tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"})"},
      {"tool null result", tool_message("t", ToolOutput{BoxedJson(), std::nullopt}),
       R"({"content":[{"content":[{"text":"null","type":"text"}],"tool_use_id":"t","type":"tool_result"}],)"
       R"("role":"user"})"},
  };
  for (const Case& c : cases) {
    CompletionRequest request = CompletionRequest::of({c.message});
    EXPECT_EQ(body_text(request), plain_body("[" + c.expected + "]")) << c.name;
  }
}

TEST(AnthropicBody, ToolResultOverrides) {
  const BoxedJson data(Json{{"raw", true}});
  struct Case {
    const char* name;
    LlmPayload payload;
    std::string content;
  };
  const Case cases[] = {
      {"text", LlmPayload::text("shown"), R"("shown")"},
      {"json string", LlmPayload::json(BoxedJson(Json("as is"))), R"("as is")"},
      {"json value", LlmPayload::json(BoxedJson(Json{{"n", 1}})), R"([{"text":"{\"n\":1}","type":"text"}])"},
      // Parts go out as the service's own content blocks: text, image and document.
      {"parts as blocks",
       LlmPayload::parts({ContentPart::text("chart:"), ContentPart::image(image(ImageSource::base64("iVBO")))}),
       R"([{"text":"chart:","type":"text"},{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},)"
       R"("type":"image"}])"},
      {"raw for anthropic", LlmPayload::provider_raw(ProviderId::Anthropic, BoxedJson(Json{{"z", 1}, {"a", 2}})),
       R"({"a":2,"z":1})"},
      {"raw for another provider falls back to the data",
       LlmPayload::provider_raw(ProviderId::OpenAi, BoxedJson(Json("no"))),
       R"([{"text":"{\"raw\":true}","type":"text"}])"},
  };
  for (const Case& c : cases) {
    CompletionRequest request = CompletionRequest::of({tool_message("t1", ToolOutput{data, c.payload})});
    EXPECT_EQ(body_text(request), plain_body(R"([{"content":[{"content":)" + c.content +
                                             R"(,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}])"))
        << c.name;
  }
}

TEST(AnthropicBody, MediaBlocksAndDroppedMedia) {
  auto file = [](ImageSource source) {
    return ContentPart::file(FileContent{std::move(source), "application/pdf", {}});
  };
  struct Case {
    const char* name;
    MessageContent content;
    std::string expected;  // the content value
    std::vector<std::string> warnings;
  };
  const std::string local_image =
      "WARN travik_llm::providers::anthropic: anthropic: local file source is not supported — use a URL or base64 "
      "source instead; image content dropped.";
  const Case cases[] = {
      {"image url",
       MessageContent::image(image(ImageSource::url("https://x/cat.png"))),
       R"([{"source":{"type":"url","url":"https://x/cat.png"},"type":"image"}])",
       {}},
      {"base64 image with its type",
       MessageContent::image(image(ImageSource::base64("R0lG"), "image/gif")),
       R"([{"source":{"data":"R0lG","media_type":"image/gif","type":"base64"},"type":"image"}])",
       {}},
      {"own provider file",
       MessageContent::image(image(ImageSource::provider_file(ProviderId::Anthropic, "file_1"))),
       R"([{"source":{"file_id":"file_1","type":"file"},"type":"image"}])",
       {}},
      {"local image dropped", MessageContent::image(image(ImageSource::file("/etc/passwd"))), "[]", {local_image}},
      {"documents",
       MessageContent::parts({file(ImageSource::url("https://x/a.pdf")), file(ImageSource::base64("JVBE")),
                              file(ImageSource::provider_file(ProviderId::Anthropic, "file_2"))}),
       R"([{"source":{"type":"url","url":"https://x/a.pdf"},"type":"document"},)"
       R"({"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"type":"document"},)"
       R"({"source":{"file_id":"file_2","type":"file"},"type":"document"}])",
       {}},
      {"text, audio and video",
       MessageContent::parts({ContentPart::text("listen"),
                              ContentPart::audio(AudioContent{ImageSource::base64("AAA"), "audio/wav", {}}),
                              ContentPart::video(VideoContent{ImageSource::url("https://x/v.mp4"), {}, {}})}),
       R"([{"text":"listen","type":"text"}])",
       {"WARN travik_llm::providers::anthropic: anthropic: audio chat input is not supported; audio content dropped.",
        "WARN travik_llm::providers::anthropic: anthropic: video chat input is not supported; video content dropped."}},
      {"store-only sources",
       MessageContent::parts({file(ImageSource::provider_file(ProviderId::OpenAi, "file-abc")),
                              ContentPart::image(image(ImageSource::handle(handle()))),
                              file(ImageSource::file("a.pdf"))}),
       "[]",
       {"WARN travik::content: ProviderFile from a different provider requires a wired ContentStore to rehost; "
        "document content dropped.",
        "WARN travik::content: ContentHandle requires a wired ContentStore to resolve; image content dropped.",
        "WARN travik_llm::providers::anthropic: anthropic: local file source is not supported — use a URL or base64 "
        "source instead; file content dropped."}},
  };
  for (const Case& c : cases) {
    testing::DiagCapture capture(diag::Level::warn);
    CompletionRequest request = CompletionRequest::of({with_content(Role::User, c.content)});
    EXPECT_EQ(body_text(request), plain_body(R"([{"content":)" + c.expected + R"(,"role":"user"}])")) << c.name;
    std::vector<std::string> messages;
    for (const std::string& line : capture.take()) {
      // Only the level, target and message: the store warnings' fields are the content store's.
      auto fields = line.find(" target_provider=");
      messages.push_back(fields == std::string::npos ? line : line.substr(0, fields));
    }
    EXPECT_EQ(messages, c.warnings) << c.name;
  }
}

TEST(AnthropicBody, RequestUrlHeadersAndBytes) {
  auto provider = AnthropicProvider::create({.api_key = "sk-ant-x", .model = std::nullopt, .base_url = "http://h/v1/"});
  ASSERT_TRUE(provider.has_value());
  auto request = (*provider)->apply_headers(AnthropicProvider::build_messages_body(
      (*provider)->model_id(), CompletionRequest::of({ChatMessage::user("hi")}), false));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, "http://h/v1//messages");  // the base URL is used as given
  EXPECT_EQ(request->headers,
            (net::http::HeaderPairs{
                {"x-api-key", "sk-ant-x"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(request->body.value_or(""), plain_body(R"([{"content":"hi","role":"user"}])"));
}

}  // namespace
}  // namespace travik::llm::providers
