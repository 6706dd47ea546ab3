// The Gemini generateContent body, byte for byte: roles, system texts, tool calls and results, media and the
// generation settings, with the warnings of dropped media.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "llm/providers/gemini/gemini_body.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "support/diag_capture.h"

namespace travik::llm::providers {
namespace {

// Each expected local-file warning is this text plus its own ending, such as "image content
// dropped.", so the space after the semicolon is part of the message. The target is the Gemini
// renderer's, while dropped handles and foreign files are reported under travik::content.
const std::string kLocalFile =
    "WARN travik_llm::providers::gemini: gemini: local file source is not supported — use a "
    "URL or base64 source instead; ";

// Reading the messages from JSON lets a case state the exact shape of content, calls and tool
// results. A case that cannot be read throws, so it fails with the reader's own message and not as
// a puzzling difference between bodies.
std::vector<ChatMessage> messages(const char* json_text) {
  auto read = json::from_json_text<std::vector<ChatMessage>>(json_text);
  if (!read) throw std::runtime_error(read.error().display());
  return std::move(*read);
}

// Comparing the written text and not the JSON value also pins the order of keys and the form of
// numbers, as in 1.0 against 1. The builder is called on the class, so neither a provider object
// nor a key is needed.
std::string gemini_body_text(const CompletionRequest& request) {
  return json::write_json_text(GeminiProvider::build_generate_body(request));
}

struct MessagesCase {
  const char* name;
  const char* messages;  // JSON list of ChatMessage
  const char* contents;  // the body, or its "contents" member when it starts with "["
  // The complete events in the order they are raised. Left out, the list is empty and the case
  // must raise no warning at all.
  std::vector<std::string> warnings = {};
};

// Assistant turns get the role "model"; user and tool turns get "user". System messages leave the
// contents and are gathered in systemInstruction: separate messages are joined by a blank line
// ("one\n\ntwo"), text parts within one message by a single line feed ("a\nb"). Without any system
// text that member is absent, whereas "contents" is written even when it is empty.
TEST(GeminiBody, MessagesBecomeContents) {
  // For a tool result, llm_override wins over the data, and the message's content serves when
  // there is no tool_result. A raw override meant for another provider is passed over, so the data
  // 7 becomes {"result":7}. An object is the response itself, as {"t":20}; other values are
  // wrapped under "result". A raw override for Gemini goes in unwrapped, even as a bare string.
  // Call ids are not written: a result names its function, or "unknown". Media that can be sent
  // goes into a second user content after the response.
  const MessagesCase cases[] = {
      {"user text", R"([{"role":"user","content":"hi"}])", R"([{"parts":[{"text":"hi"}],"role":"user"}])"},
      {"only a system message", R"([{"role":"system","content":"be brief"}])",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"be brief"}]}})"},
      {"system texts joined wherever they stand",
       R"([{"role":"system","content":"one"},{"role":"user","content":"hi"},{"role":"system","content":"two"}])",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"systemInstruction":{"parts":[{"text":"one\n\ntwo"}]}})"},
      {"system parts: text parts joined by one line feed",
       R"([{"role":"system","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},)"
       R"({"type":"text","text":"b"}]}])",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"a\nb"}]}})"},
      {"system image adds nothing", R"([{"role":"system","content":{"source":{"type":"url","url":"u"}}}])",
       R"({"contents":[]})"},
      {"assistant empty text without calls", R"([{"role":"assistant","content":""}])",
       R"([{"parts":[{"text":""}],"role":"model"}])"},
      {"assistant empty text with a call: only the call, no id",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":{"x":1}}]}])",
       R"([{"parts":[{"functionCall":{"args":{"x":1},"name":"f"}}],"role":"model"}])"},
      {"assistant text and two calls in order",
       R"([{"role":"assistant","content":"ok","tool_calls":[{"id":"c1","name":"f","arguments":{"x":1}},)"
       R"({"id":"c2","name":"g","arguments":null}]}])",
       R"([{"parts":[{"text":"ok"},{"functionCall":{"args":{"x":1},"name":"f"}},{"functionCall":{"args":null,"name":"g"}}],"role":"model"}])"},
      {"tool text result", R"([{"role":"tool","content":"sunny","tool_call_id":"c1","name":"weather"}])",
       R"([{"parts":[{"functionResponse":{"name":"weather","response":{"result":"sunny"}}}],"role":"user"}])"},
      {"tool result without a name", R"([{"role":"tool","content":"x","tool_call_id":"c1"}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":"x"}}}],"role":"user"}])"},
      {"tool message without a call id is a user turn", R"([{"role":"tool","content":"x","name":"f"}])",
       R"([{"parts":[{"text":"x"}],"role":"user"}])"},
      {"tool content image", R"([{"role":"tool","content":{"source":{"type":"url","url":"u"}},"tool_call_id":"c"}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"u","mimeType":"image/png"}}],"role":"user"}])"},
      {"tool data number", R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":42}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":42}}}],"role":"user"}])"},
      {"tool data object is the response",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":{"t":20}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"t":20}}}],"role":"user"}])"},
      {"override text",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"text","text":"t"}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":"t"}}}],"role":"user"}])"},
      {"override json array",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"json","value":[1]}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":[1]}}}],"role":"user"}])"},
      {"override raw for gemini, any JSON type",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,)"
       R"("llm_override":{"kind":"provider_raw","provider":"gemini","value":"raw"}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":"raw"}}],"role":"user"}])"},
      {"override raw for openai falls back to the data",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":7,)"
       R"("llm_override":{"kind":"provider_raw","provider":"openai","value":"raw"}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":7}}}],"role":"user"}])"},
      {"override parts: texts joined, media in a second content",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"parts","parts":[)"
       R"({"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}},{"type":"text","text":"b"}]}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{"result":"a\nb"}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"u","mimeType":"image/png"}}],"role":"user"}])"},
      {"override parts of one dropped image: {} and no second content",
       R"([{"role":"tool","content":"","tool_call_id":"c","tool_result":{"data":1,"llm_override":{"kind":"parts","parts":[)"
       R"({"type":"image","source":{"type":"file","path":"/tmp/x.png"}}]}}}])",
       R"([{"parts":[{"functionResponse":{"name":"unknown","response":{}}}],"role":"user"}])",
       {kLocalFile + "image content dropped."}},
      {"media: url, base64, own provider file, mime defaults",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}},)"
       R"({"type":"image","source":{"type":"base64","data":"iVBO"},"media_type":"image/jpeg"},)"
       R"({"type":"audio","source":{"type":"base64","data":"SUQz"}},{"type":"video","source":{"type":"url","url":"v"}},)"
       R"({"type":"file","source":{"type":"provider_file","provider":"gemini","id":"files/abc"},"media_type":"application/pdf"}]}])",
       R"([{"parts":[{"fileData":{"fileUri":"https://x/a.png","mimeType":"image/png"}},)"
       R"({"inlineData":{"data":"iVBO","mimeType":"image/jpeg"}},{"inlineData":{"data":"SUQz","mimeType":"audio/mp3"}},)"
       R"({"fileData":{"fileUri":"v","mimeType":"video/mp4"}},)"
       R"({"fileData":{"fileUri":"files/abc","mimeType":"application/pdf"}}],"role":"user"}])"},
      {"a user message whose only part is dropped keeps empty parts",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"file","path":"/tmp/x.png"}}]}])",
       R"([{"parts":[],"role":"user"}])",
       {kLocalFile + "image content dropped."}},
      {"local files of every kind",
       R"([{"role":"user","content":[{"type":"audio","source":{"type":"file","path":"a"}},)"
       R"({"type":"video","source":{"type":"file","path":"v"}},)"
       R"({"type":"file","source":{"type":"file","path":"f"},"media_type":"application/pdf"},{"type":"text","text":"t"}]}])",
       R"([{"parts":[{"text":"t"}],"role":"user"}])",
       {kLocalFile + "audio content dropped.", kLocalFile + "video content dropped.",
        kLocalFile + "file content dropped."}},
      {"another provider's file and a handle",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"provider_file","provider":"anthropic","id":"f1"}},)"
       R"({"type":"image","source":{"type":"handle","handle":{"id":"h1","kind":"image"}}}]}])",
       R"([{"parts":[],"role":"user"}])",
       {"WARN travik::content: ProviderFile from a different provider requires a wired ContentStore to rehost; image "
        "content dropped. target_provider=Gemini source_provider=Anthropic file_id=\"f1\" kind=image",
        "WARN travik::content: ContentHandle requires a wired ContentStore to resolve; image content dropped. "
        "target_provider=Gemini handle_id=\"h1\" handle_kind=image kind=image"}},
  };
  for (const MessagesCase& c : cases) {
    // A new capture for each case keeps the warnings of one row from being counted in the next. It
    // has to stand before the body is built, because the warnings are raised during the build.
    testing::DiagCapture capture(diag::Level::warn);
    std::string text = gemini_body_text(CompletionRequest::of(messages(c.messages)));
    // A case that starts with "[" gives just the list: [{"parts":[],"role":"user"}] is compared as
    // {"contents":[{"parts":[],"role":"user"}]}. Cases with a systemInstruction start with "{" and
    // are compared as they are.
    std::string expected = c.contents[0] == '[' ? std::string(R"({"contents":)") + c.contents + "}" : c.contents;
    EXPECT_EQ(text, expected) << c.name;
    // This is checked for rows without warnings too, so an unexpected warning fails the case even
    // when its body is right.
    EXPECT_EQ(capture.take(), c.warnings) << c.name;
  }
}

struct SettingsCase {
  const char* name;
  // Several edits capture the test's schema by reference, which a plain function pointer could not
  // hold. They may therefore run only while that test's locals are alive.
  std::function<void(CompletionRequest&)> edit;
  // The closing brace of the body is included, so "}" alone means that the edit adds nothing.
  const char* after_contents;  // what follows "contents":[...] in the body
};

// Presence decides what is written, not the value: a max_tokens of 0 still gives
// "maxOutputTokens":0. The generationConfig object itself appears only when it has at least one
// member, so a lone "text" format leaves it out completely.
TEST(GeminiBody, GenerationSettingsAndTools) {
  // The properties must be an explicit empty object, since a default Json value would be null. The
  // type is listed first here but comes out after "properties", because the keys are written in
  // sorted order.
  const Json schema = {{"type", "object"}, {"properties", Json::object()}};
  // The response format decides two members. "text" adds neither, and "json_object" sets only the
  // MIME type. A format that holds a schema, wrapped or flat, sends that inner schema; anything
  // else is sent whole as the schema, such as {"type":"yaml"}. The sampling values are floats
  // widened to double, so 0.7f is written as 0.699999988079071, and a NaN becomes null because
  // JSON has no such number.
  const SettingsCase cases[] = {
      {"none", [](CompletionRequest&) {}, "}"},
      {"sampling widened, zero max tokens kept",
       [](CompletionRequest& r) { r.temperature = 0.7f, r.top_p = 1.0f, r.max_tokens = 0; },
       R"(,"generationConfig":{"maxOutputTokens":0,"temperature":0.699999988079071,"topP":1.0}})"},
      {"non-finite temperature", [](CompletionRequest& r) { r.temperature = std::numeric_limits<float>::quiet_NaN(); },
       R"(,"generationConfig":{"temperature":null}})"},
      {"json_schema wrapper unwrapped",
       [&](CompletionRequest& r) {
         // The schema lies two levels down, under "json_schema" and then "schema". The wrapper and
         // its "name" do not reach the body.
         r.response_format =
             BoxedJson(Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "answer"}, {"schema", schema}}}});
       },
       R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":{"properties":{},"type":"object"}}})"},
      {"other type: the whole format",
       [](CompletionRequest& r) { r.response_format = BoxedJson(Json{{"type", "yaml"}}); },
       R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"yaml"}}})"},
      {"json_object: the JSON type without a schema",
       [](CompletionRequest& r) { r.response_format = BoxedJson(Json{{"type", "json_object"}}); },
       R"(,"generationConfig":{"responseMimeType":"application/json"}})"},
      {"text: nothing asked", [](CompletionRequest& r) { r.response_format = BoxedJson(Json{{"type", "text"}}); }, "}"},
      {"text beside other settings: only those",
       [](CompletionRequest& r) { r.response_format = BoxedJson(Json{{"type", "text"}}), r.max_tokens = 3; },
       R"(,"generationConfig":{"maxOutputTokens":3}})"},
      {"flat schema format: its schema",
       [&](CompletionRequest& r) {
         // Here the schema stands beside "type" with no "json_schema" member around it. It is
         // still found, and "name" and "strict" are left out. With neither form of schema present,
         // as in the row for json_schema without its member, the whole format is sent instead.
         r.response_format =
             BoxedJson(Json{{"name", "answer"}, {"schema", schema}, {"strict", true}, {"type", "json_schema"}});
       },
       R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":{"properties":{},"type":"object"}}})"},
      {"bare schema: itself", [&](CompletionRequest& r) { r.response_format = BoxedJson(schema); },
       R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":{"properties":{},"type":"object"}}})"},
      {"json_schema without its member: the whole format",
       [](CompletionRequest& r) { r.response_format = BoxedJson(Json{{"type", "json_schema"}}); },
       R"(,"generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"json_schema"}}})"},
      {"tools in order, empty description written",
       [&](CompletionRequest& r) {
         // Both tools share one functionDeclarations list in the order given here. The second
         // shows that an empty description and null parameters are written out and not skipped.
         r.tools = {ToolDefinition{"get_weather", "Weather now", schema}, ToolDefinition{"noop", "", Json(nullptr)}};
       },
       R"(,"tools":[{"functionDeclarations":[{"description":"Weather now","name":"get_weather",)"
       R"("parameters":{"properties":{},"type":"object"}},{"description":"","name":"noop","parameters":null}]}]})"},
      {"model and modalities never in the body",
       [](CompletionRequest& r) { r.model = "gemini-x", r.modalities = std::vector<std::string>{"text"}; }, "}"},
  };
  for (const SettingsCase& c : cases) {
    // Each row edits a request of its own, so a setting cannot carry over into the next row.
    CompletionRequest request = CompletionRequest::of({ChatMessage::user("hi")});
    c.edit(request);
    // The fixed start closes the contents list but not the body; the row's tail does that. This
    // works because "contents" sorts before "generationConfig" and "tools", so whatever a setting
    // adds comes after it.
    EXPECT_EQ(gemini_body_text(request),
              std::string(R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}])") + c.after_contents)
        << c.name;
  }
}

TEST(GeminiBody, TopLevelMembersInSortedOrder) {
  // The system message, the token limit and the tool are all needed to make the four top-level
  // members appear in one body.
  CompletionRequest request = CompletionRequest::of({ChatMessage::system("s"), ChatMessage::user("u")});
  request.max_tokens = 5;
  request.tools = {ToolDefinition{"f", "d", Json::object()}};
  std::string text = gemini_body_text(request);
  // The search includes the quotes and the colon, so it matches a key and not a text value. It
  // returns the first position, which is the top-level one because none of these four names occurs
  // deeper in this body.
  auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(at("contents"), at("generationConfig"));
  EXPECT_LT(at("generationConfig"), at("systemInstruction"));
  EXPECT_LT(at("systemInstruction"), at("tools"));
}

}  // namespace
}  // namespace travik::llm::providers
