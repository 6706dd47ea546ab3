// The OpenAI-format "messages" array: messages and parts to exact JSON text, the warnings logged for dropped
// media, tool-result rendering per dialect, and attaching a JSON body to a request.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "llm/chat_message.h"
#include "llm/error.h"
#include "llm/providers/openai/openai_format_render.h"
#include "net/http/http_types.h"
#include "support/diag_capture.h"

namespace travik::llm::providers::openai_format {
namespace {

using Lines = std::vector<std::string>;

// Level, target and message are joined in the form in which DiagCapture hands back a logged line.
// The tests compare whole lines, so a change to the wording, the punctuation or the target in the
// renderer fails them even when the right content is dropped.
const std::string kWarn = "WARN travik_llm::providers::openai_format: ";
// A local path is neither read nor encoded: the part is dropped and the caller is told to pass a
// URL or base64. This text and the next two differ only in the noun before "content dropped",
// which names the kind of part that was lost.
const std::string kImageLocal =
    kWarn +
    "openai-compat: local file source is not supported — use a URL or base64 source instead; image content "
    "dropped.";
const std::string kFileLocal =
    kWarn +
    "openai-compat: local file source is not supported — use a URL or base64 source instead; file content "
    "dropped.";
// Audio from a local path gets this shared wording, while audio by URL has its own text below, so
// the renderer has to tell the two sources apart before it warns.
const std::string kAudioLocal =
    kWarn +
    "openai-compat: local file source is not supported — use a URL or base64 source instead; audio content "
    "dropped.";
// An input_audio part carries only "data" and "format", so there is no field in which a URL could
// be sent.
const std::string kAudioUrl = kWarn +
                              "openai-compat: audio URL inputs are not supported; pass base64 data via "
                              "AudioContent::from_base64 instead. Audio content dropped.";
// The text names no source because the source plays no part: video by URL, by base64 and by handle
// all expect this one line. A video handle therefore gives this warning and not the ContentHandle
// one.
const std::string kVideo =
    kWarn + "openai-compat: video chat input is not supported by this provider; video content dropped.";

// The id h1 and handle_kind=image are fixed, so this fits only rows whose handle has exactly those
// values. The argument is the kind of the part that held the handle: handle_warning("file") ends
// in "handle_kind=image kind=file".
std::string handle_warning(const std::string& kind) {
  return "WARN travik::content: ContentHandle requires a wired ContentStore to resolve; " + kind +
         " content dropped. target_provider=OpenAi handle_id=\"h1\" handle_kind=image kind=" + kind;
}
// The source is given as the log spells it, "Anthropic", not as the JSON input does, "anthropic".
// The file id is fixed at f1, so rows using this helper must use that id.
std::string foreign_file_warning(const std::string& source, const std::string& kind) {
  // The same sentence is expected when the source is OpenAi itself: a provider file is dropped
  // here whichever provider holds it, and the line then reads target_provider=OpenAi
  // source_provider=OpenAi.
  return "WARN travik::content: ProviderFile from a different provider requires a wired ContentStore to rehost; " +
         kind + " content dropped. target_provider=OpenAi source_provider=" + source + " file_id=\"f1\" kind=" + kind;
}

// One row is a whole conversation rendered for one provider. Text and warnings are both checked,
// so a row also proves that nothing else was logged.
struct MessagesCase {
  const char* name;
  std::string messages;  // JSON text of the ChatMessage list
  // Matters in two places: what stands in for missing text beside tool calls, and whether a
  // provider_raw override is meant for this target. The match is exact, so an override for openai
  // is ignored under OpenAiCompat and the tool's data is sent.
  ProviderId provider;
  // Compared as text, not as parsed JSON, so a new row must list object keys in alphabetical
  // order, such as "content", "role", "tool_call_id", whatever order the input used.
  std::string expected;  // the rendered array's JSON text
  // Listed in the order of the parts that caused them: a video followed by an audio URL gives
  // kVideo, then kAudioUrl. An empty list means that no warning may appear.
  Lines warnings;
};

// Beside tool calls only non-empty plain text is kept as content. Empty text or a list of parts
// gives null for OpenAi and "" for OpenAiCompat. Call arguments are always JSON text inside a
// string: the object {"q":"x"} becomes "{\"q\":\"x\"}", the string x becomes "\"x\"" with its
// quotes, and null becomes "null".
TEST(OpenAiFormatRender, MessagesRenderToExactJson) {
  // This is the form for content that is a single image, with no "type" tag. An entry in a part
  // list needs the tag, so the parts override row writes {"type":"image", and then appends this
  // text from its second character on, which leaves out the opening brace and yields one tagged
  // object.
  const std::string image_url = R"({"source":{"type":"url","url":"https://x/a.png"}})";
  // The same part is expected for a user's image and for an image returned by a tool, since both
  // end up in a user message.
  const std::string image_url_part = R"({"image_url":{"url":"https://x/a.png"},"type":"image_url"})";
  // Tool content is a string: data or a json override that is itself a string goes in bare, so
  // "done" stays done, while other values are written as JSON text, so 42 becomes "42" and null
  // becomes "null". A tool message cannot hold media here, so texts are joined with a newline and
  // surviving media moves to a user message right after it. If no media survives, that message is
  // left out; if there is no text, the tool message stays with "" so that its call is still
  // answered.
  const MessagesCase cases[] = {
      {"empty list", "[]", ProviderId::OpenAi, "[]", {}},
      {"system text",
       R"([{"role":"system","content":"Be brief."}])",
       ProviderId::OpenAi,
       R"([{"content":"Be brief.","role":"system"}])",
       {}},
      {"empty user text",
       R"([{"role":"user","content":""}])",
       ProviderId::OpenAi,
       R"([{"content":"","role":"user"}])",
       {}},
      {"name is not rendered, tool_call_id is on any role",
       R"([{"role":"user","content":"hi","name":"bob","tool_call_id":"c9"}])",
       ProviderId::OpenAi,
       R"([{"content":"hi","role":"user","tool_call_id":"c9"}])",
       {}},
      {"one image by URL",
       R"([{"role":"user","content":)" + image_url + "}]",
       ProviderId::OpenAi,
       R"([{"content":[)" + image_url_part + R"(],"role":"user"}])",
       {}},
      {"one base64 image without media type",
       R"([{"role":"user","content":{"source":{"type":"base64","data":"QUJD"}}}])",
       ProviderId::OpenAi,
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}])",
       {}},
      {"one image from a local path",
       R"([{"role":"user","content":{"source":{"type":"file","path":"/tmp/a.png"}}}])",
       ProviderId::OpenAi,
       R"([{"content":[],"role":"user"}])",
       {kImageLocal}},
      {"video between texts is dropped",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"video","source":{"type":"url","url":"v"}},)"
       R"({"type":"text","text":"b"}]}])",
       ProviderId::OpenAi,
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])",
       {kVideo}},
      {"every part dropped",
       R"([{"role":"user","content":[{"type":"video","source":{"type":"url","url":"v"}},)"
       R"({"type":"audio","source":{"type":"url","url":"a"}}]}])",
       ProviderId::OpenAi,
       R"([{"content":[],"role":"user"}])",
       {kVideo, kAudioUrl}},
      {"assistant text with a tool call",
       R"([{"role":"assistant","content":"Looking.","tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]}])",
       ProviderId::OpenAi,
       R"([{"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}",)"
       R"("name":"search"},"id":"c1","type":"function"}]}])",
       {}},
      {"empty assistant text with calls: content null, string arguments keep their quotes",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":"x"},)"
       R"({"id":"c2","name":"g","arguments":null}]}])",
       ProviderId::OpenAi,
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"\"x\"","name":"f"},"id":"c1",)"
       R"("type":"function"},{"function":{"arguments":"null","name":"g"},"id":"c2","type":"function"}]}])",
       {}},
      {"assistant parts with a tool call: content null",
       R"([{"role":"assistant","content":[{"type":"text","text":"t"}],"tool_calls":[{"id":"c1","name":"f","arguments":{}}]}])",
       ProviderId::OpenAi,
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1",)"
       R"("type":"function"}]}])",
       {}},
      {"calls without text to an OpenAI-compatible server: an empty text, which llama.cpp's server accepts",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","arguments":{}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"t"}],"tool_calls":[{"id":"c2","name":"g","arguments":{}}]}])",
       ProviderId::OpenAiCompat,
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1",)"
       R"("type":"function"}]},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}",)"
       R"("name":"g"},"id":"c2","type":"function"}]}])",
       {}},
      {"calls with text to an OpenAI-compatible server keep the text",
       R"([{"role":"assistant","content":"Looking.","tool_calls":[{"id":"c1","name":"f","arguments":{}}]}])",
       ProviderId::OpenAiCompat,
       R"([{"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},)"
       R"("id":"c1","type":"function"}]}])",
       {}},
      {"tool data object",
       R"([{"role":"tool","content":"","tool_call_id":"c1","tool_result":{"data":{"ok":true}}}])",
       ProviderId::OpenAi,
       R"([{"content":"{\"ok\":true}","role":"tool","tool_call_id":"c1"}])",
       {}},
      {"tool data string, null and number",
       R"([{"role":"tool","content":"","tool_result":{"data":"done"}},{"role":"tool","content":"",)"
       R"("tool_result":{"data":null}},{"role":"tool","content":"","tool_result":{"data":42}}])",
       ProviderId::OpenAi,
       R"([{"content":"done","role":"tool"},{"content":"null","role":"tool"},{"content":"42","role":"tool"}])",
       {}},
      {"text and json overrides",
       R"([{"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"text","text":"seen"}}},)"
       R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"json","value":"s"}}},)"
       R"({"role":"tool","content":"","tool_result":{"data":1,"llm_override":{"kind":"json","value":[1,"a"]}}}])",
       ProviderId::OpenAi,
       R"([{"content":"seen","role":"tool"},{"content":"s","role":"tool"},{"content":"[1,\"a\"]","role":"tool"}])",
       {}},
      {"raw override for another provider sends the data",
       R"([{"role":"tool","content":"","tool_result":{"data":{"d":1},)"
       R"("llm_override":{"kind":"provider_raw","provider":"anthropic","value":{"raw":2}}}}])",
       ProviderId::OpenAi,
       R"([{"content":"{\"d\":1}","role":"tool"}])",
       {}},
      {"raw override for this provider sends its value",
       R"([{"role":"tool","content":"","tool_result":{"data":{"d":1},)"
       R"("llm_override":{"kind":"provider_raw","provider":"openai","value":{"raw":2}}}}])",
       ProviderId::OpenAi,
       R"([{"content":"{\"raw\":2}","role":"tool"}])",
       {}},
      {"raw override for openai, rendered by the compatible provider",
       R"([{"role":"tool","content":"","tool_result":{"data":"d",)"
       R"("llm_override":{"kind":"provider_raw","provider":"openai","value":"raw"}}}])",
       ProviderId::OpenAiCompat,
       R"([{"content":"d","role":"tool"}])",
       {}},
      {"raw override for azure, rendered by azure",
       R"([{"role":"tool","content":"","tool_result":{"data":"d",)"
       R"("llm_override":{"kind":"provider_raw","provider":"azure","value":"raw"}}}])",
       ProviderId::Azure,
       R"([{"content":"raw","role":"tool"}])",
       {}},
      {"parts override: texts joined, media in a following user message",
       R"([{"role":"tool","content":"","tool_call_id":"c1","tool_result":{"data":null,"llm_override":{"kind":"parts",)"
       R"("parts":[{"type":"text","text":"one"},{"type":"image",)" +
           image_url.substr(1) + R"(,{"type":"text","text":"two"}]}}}])",
       ProviderId::OpenAi,
       R"([{"content":"one\ntwo","role":"tool","tool_call_id":"c1"},{"content":[)" + image_url_part +
           R"(],"role":"user"}])",
       {}},
      {"parts override whose media is all dropped: no user message",
       R"([{"role":"tool","content":"","tool_result":{"data":null,"llm_override":{"kind":"parts",)"
       R"("parts":[{"type":"text","text":"one"},{"type":"image","source":{"type":"file","path":"/a.png"}}]}}}])",
       ProviderId::OpenAi,
       R"([{"content":"one","role":"tool"}])",
       {kImageLocal}},
      {"tool without result: text content",
       R"([{"role":"tool","content":"plain"}])",
       ProviderId::OpenAi,
       R"([{"content":"plain","role":"tool"}])",
       {}},
      {"tool without result: one image",
       R"([{"role":"tool","content":{"source":{"type":"base64","data":"QUJD"},"media_type":"image/gif"}}])",
       ProviderId::OpenAi,
       R"([{"content":"","role":"tool"},{"content":[{"image_url":{"url":"data:image/gif;base64,QUJD"},)"
       R"("type":"image_url"}],"role":"user"}])",
       {}},
      {"tool without result: parts",
       R"([{"role":"tool","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       ProviderId::OpenAi,
       R"([{"content":"a\nb","role":"tool"}])",
       {}},
      {"conversation order kept",
       R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"}])",
       ProviderId::OpenAi,
       R"([{"content":"s","role":"system"},{"content":"u","role":"user"},{"content":"a","role":"assistant"}])",
       {}},
  };
  for (const auto& c : cases) {
    // Rows go through the library's own reader, so they also depend on the JSON shapes ChatMessage
    // accepts, such as content given as a string, a single object or a list.
    auto messages = json::from_json_text<std::vector<ChatMessage>>(c.messages);
    // The result is dereferenced below, so a row that fails to parse must stop here. ASSERT leaves
    // the whole test, which means that the rows after it are not run.
    ASSERT_TRUE(messages) << c.name << ": " << messages.error().display();
    // Built after the parsing and anew for each row, so that only lines logged by the rendering
    // count and none carry over into the next row.
    testing::DiagCapture capture;
    EXPECT_EQ(json::write_json_text(messages_to_json(*messages, c.provider)), c.expected) << c.name;
    // Taken only after the rendering has run. Both checks are EXPECT, so a wrong text does not
    // hide a wrong warning in the same row.
    EXPECT_EQ(capture.take(), c.warnings) << c.name;
  }
}

// A part is rendered without a provider argument, so these rows have no such column, and the
// warnings name OpenAi as the target throughout.
struct PartCase {
  std::string part;      // JSON text of one ContentPart
  // A dropped part comes back as a JSON null, which prints as null. Whoever builds a content array
  // has to leave such values out: a user message whose only image is a local file renders as
  // "content":[] and not as [null].
  std::string expected;  // JSON text of the rendered part, "null" when dropped
  Lines warnings;
};

// A URL is passed on as it is and the media type beside it is not sent. Base64 needs the type for
// its data URL: an image without one falls back to image/png, giving data:image/png;base64,QUJD.
// An empty type on a file is not replaced, so the result is data:;base64,JVBE.
TEST(OpenAiFormatRender, EveryPartKindAndSource) {
  // The audio format is what follows "audio/", except that mpeg becomes mp3: audio/flac gives
  // flac, and a bare "audio/" gives an empty format. A missing type, or one without that prefix
  // such as wav or video/mp4, gives mp3, so "wav" alone does not select wav.
  const PartCase cases[] = {
      {R"({"type":"text","text":"hi \"q\""})", R"({"text":"hi \"q\"","type":"text"})", {}},
      {R"({"type":"text","text":""})", R"({"text":"","type":"text"})", {}},
      // image
      {R"({"type":"image","source":{"type":"url","url":"https://x/a.png"},"media_type":"image/jpeg"})",
       R"({"image_url":{"url":"https://x/a.png"},"type":"image_url"})",
       {}},
      {R"({"type":"image","source":{"type":"base64","data":"QUJD"},"media_type":"image/jpeg"})",
       R"({"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"})",
       {}},
      {R"({"type":"image","source":{"type":"base64","data":"QUJD"}})",
       R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"})",
       {}},
      {R"({"type":"image","source":{"type":"file","path":"/a.png"}})", "null", {kImageLocal}},
      {R"({"type":"image","source":{"type":"provider_file","provider":"anthropic","id":"f1"}})",
       "null",
       {foreign_file_warning("Anthropic", "image")}},
      {R"({"type":"image","source":{"type":"provider_file","provider":"openai","id":"f1"}})",
       "null",
       {foreign_file_warning("OpenAi", "image")}},
      {R"({"type":"image","source":{"type":"handle","handle":{"id":"h1","kind":"image"}}})",
       "null",
       {handle_warning("image")}},
      // file: sent as an image_url part, the filename never
      {R"({"type":"file","source":{"type":"url","url":"https://x/a.pdf"},"media_type":"application/pdf",)"
       R"("filename":"a.pdf"})",
       R"({"image_url":{"url":"https://x/a.pdf"},"type":"image_url"})",
       {}},
      {R"({"type":"file","source":{"type":"base64","data":"JVBE"},"media_type":"application/pdf"})",
       R"({"image_url":{"url":"data:application/pdf;base64,JVBE"},"type":"image_url"})",
       {}},
      {R"({"type":"file","source":{"type":"base64","data":"JVBE"},"media_type":""})",
       R"({"image_url":{"url":"data:;base64,JVBE"},"type":"image_url"})",
       {}},
      {R"({"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf"})",
       "null",
       {kFileLocal}},
      {R"({"type":"file","source":{"type":"provider_file","provider":"gemini","id":"f1"},"media_type":"x/y"})",
       "null",
       {foreign_file_warning("Gemini", "file")}},
      {R"({"type":"file","source":{"type":"handle","handle":{"id":"h1","kind":"image"}},"media_type":"x/y"})",
       "null",
       {handle_warning("file")}},
      // audio: base64 only; the format comes from the media type, the duration is never sent
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/wav","duration_seconds":2.5})",
       R"({"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/mpeg"})",
       R"({"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/flac"})",
       R"({"input_audio":{"data":"UklG","format":"flac"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"audio/"})",
       R"({"input_audio":{"data":"UklG","format":""},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"}})",
       R"({"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"wav"})",
       R"({"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"base64","data":"UklG"},"media_type":"video/mp4"})",
       R"({"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"})",
       {}},
      {R"({"type":"audio","source":{"type":"url","url":"https://x/a.wav"}})", "null", {kAudioUrl}},
      {R"({"type":"audio","source":{"type":"file","path":"/a.wav"}})", "null", {kAudioLocal}},
      {R"({"type":"audio","source":{"type":"provider_file","provider":"fal","id":"f1"}})",
       "null",
       {foreign_file_warning("Fal", "audio")}},
      {R"({"type":"audio","source":{"type":"handle","handle":{"id":"h1","kind":"image"}}})",
       "null",
       {handle_warning("audio")}},
      // video: never
      {R"({"type":"video","source":{"type":"url","url":"https://x/a.mp4"}})", "null", {kVideo}},
      {R"({"type":"video","source":{"type":"base64","data":"AAAA"},"media_type":"video/mp4"})", "null", {kVideo}},
      {R"({"type":"video","source":{"type":"handle","handle":{"id":"h1","kind":"video"}}})", "null", {kVideo}},
  };
  for (const auto& c : cases) {
    auto part = json::from_json_text<ContentPart>(c.part);
    // The part's JSON text serves as the row's label, as these rows have no name. A parse failure
    // ends the test before the dereference below.
    ASSERT_TRUE(part) << c.part << ": " << part.error().display();
    // A fresh capture for each part keeps a dropped part's warning from being counted against the
    // next row.
    testing::DiagCapture capture;
    EXPECT_EQ(json::write_json_text(part_to_json(*part)), c.expected) << c.part;
    EXPECT_EQ(capture.take(), c.warnings) << c.part;
  }
}

// The two kinds in the warning come from different places: handle_kind from the handle, kind from
// the part that refers to it. The table above mostly uses image handles, so this case makes the
// two clearly differ and would catch them being swapped.
TEST(OpenAiFormatRender, HandleWarningCarriesTheHandlesOwnKind) {
  // The media type and the number are set to show that they do not reach the warning, which
  // carries only the id and the kind. ThreeDModel is logged as three_d_model.
  ContentHandle handle{"h2", ContentKind::ThreeDModel, std::string("model/gltf"), 12, std::nullopt};
  testing::DiagCapture capture;
  EXPECT_TRUE(image_part_to_json(ImageContent{ImageSource::handle(handle), std::nullopt}).is_null());
  EXPECT_EQ(capture.take(), Lines{"WARN travik::content: ContentHandle requires a wired ContentStore to resolve; "
                                  "image content dropped. target_provider=OpenAi handle_id=\"h2\" "
                                  "handle_kind=three_d_model kind=image"});
}

// Dropping must not depend on logging. If the null result were produced only where a warning is
// really emitted, raising the log level would let unsupported content through.
TEST(OpenAiFormatRender, FilteredWarningsStillDropTheContent) {
  // Warnings rank below this level, so none of the three drops that follow may leave a line.
  testing::DiagCapture errors_only(diag::Level::error);
  EXPECT_TRUE(part_to_json(ContentPart::video(VideoContent{ImageSource::url("v"), {}, {}})).is_null());
  // Calls the image renderer directly, so the rule is checked there as well as through
  // part_to_json.
  EXPECT_TRUE(image_part_to_json(ImageContent{ImageSource::provider_file(ProviderId::Gemini, "f"), {}}).is_null());
  // One level up, a single image that is dropped yields an empty array: the null part is left out
  // and does not become an element.
  EXPECT_EQ(json::write_json_text(content_to_json(MessageContent::image(ImageContent{ImageSource::file("/a"), {}}))),
            "[]");
  EXPECT_EQ(errors_only.take(), Lines{});
}

// tool_output_content looks at the role first, so a result attached to a message that is not from
// a tool yields nothing. Without that check, a user's own words could be replaced by the tool
// data.
TEST(OpenAiFormatRender, ToolOutputContentIsEmptyForOtherRoles) {
  ChatMessage message = ChatMessage::user("hello");
  // The result is set by hand after the message is built as a user message, giving the unusual
  // pairing of role and result that the check is about.
  message.tool_result = ToolOutput{Json("data"), std::nullopt};
  auto content = tool_output_content(message, ProviderId::OpenAi);
  // Had the role been ignored, the text would be "data", as string data is taken without quotes.
  EXPECT_EQ(content.text, "");
  EXPECT_TRUE(content.parts.empty());
  // A user message with a tool_result renders its own content, not the result.
  EXPECT_EQ(json::write_json_text(messages_to_json({message}, ProviderId::OpenAi)),
            R"([{"content":"hello","role":"user"}])");
}

// Only the body and the header list change; method, URL and query must come through untouched.
// Attaching JSON can fail, so the call returns a result that has to be checked before the request
// inside it is read.
TEST(HttpRequestJson, SetsTheBodyAndAppendsContentType) {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = "https://api.example/v1/chat/completions";
  // A Content-Type is already present on purpose: the JSON one is added after it and does not
  // replace it. Headers are a list of pairs, which can hold the same name twice.
  request.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}};
  request.query = {{"api-version", "1"}};
  // An earlier body is replaced as a whole, not extended.
  request.body = "old";
  // The request is moved in, so everything below reads sent and never request. The input has its
  // keys out of order at two levels, plus a non-ASCII letter and a newline, to pin how each is
  // written.
  auto sent = std::move(request).json(Json::parse(R"({"b":1,"a":[true,null,"é"],"c":{"z":0.5,"y":"\n"}})"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, std::optional<std::string>(R"({"a":[true,null,"é"],"b":1,"c":{"y":"\n","z":0.5}})"));
  const net::http::HeaderPairs headers = {
      {"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}, {"Content-Type", "application/json"}};
  // The comparison covers order as well as content, so the added header must come last.
  EXPECT_EQ(sent->headers, headers);
  EXPECT_EQ(sent->method, net::http::HttpMethod::POST);
  EXPECT_EQ(sent->url, "https://api.example/v1/chat/completions");
  EXPECT_EQ(sent->query, (net::http::HeaderPairs{{"api-version", "1"}}));
}

// The byte 0xFF never occurs in UTF-8, 0xC3 opens a two-byte sequence that is not finished, and ED
// A0 80 encodes a surrogate, which UTF-8 forbids. They sit in an object value, an object key and
// an array element, so a check that looked only at values would miss the second.
TEST(HttpRequestJson, RefusesStringsThatAreNotUtf8) {
  for (const Json& value : {Json{{"k", std::string("\xff")}}, Json{{std::string("\xc3"), 1}},
                            Json::array({"ok", std::string("\xed\xa0\x80")})}) {
    // The value, or its text written elsewhere.
    for (auto sent :
         {net::http::HttpRequest{}.json(value), net::http::HttpRequest{}.json_text(json::write_json_text(value))}) {
      // The second route can fail only if write_json_text lets the bad bytes through. If it put
      // replacement characters in their place, the text would be valid and json_text would accept
      // it. The error is read next, so a success has to stop the test here.
      ASSERT_FALSE(sent);
      EXPECT_EQ(TravikError(sent.error()).kind(), TravikError::Kind::Serialization);
      // Both routes must give the same message, so a caller cannot tell from the error whether the
      // value or its text was handed over.
      EXPECT_EQ(sent.error().display(), "serialization error: JSON body holds a string that is not valid UTF-8");
    }
  }
}

// json_text checks and attaches the text but does not rewrite it, so a caller that has already
// fixed the exact bytes gets those bytes sent.
TEST(HttpRequestJson, TextIsTakenAsItIsWithTheSameHeader) {
  net::http::HttpRequest request;
  request.headers = {{"Content-Type", "text/plain"}};
  auto sent = std::move(request).json_text(R"({"b":1,"a":"é"})");
  ASSERT_TRUE(sent);
  // b still stands before a. Passing the same object through json() would put a first, so this
  // fails if the text is parsed and written again.
  EXPECT_EQ(sent->body, std::optional<std::string>(R"({"b":1,"a":"é"})"));
  // As with json(), the existing Content-Type stays in front and the JSON one is added behind it.
  EXPECT_EQ(sent->headers,
            (net::http::HeaderPairs{{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace travik::llm::providers::openai_format
