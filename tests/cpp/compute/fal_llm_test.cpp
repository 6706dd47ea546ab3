// fal's LLM side: endpoint families and routing, the three request bodies, the answer readings, the prompt
// event stream (every split of the wire), and completions, streams and embeddings against the loopback mock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compute/fal/embedding_model.h"
#include "compute/fal/fal_provider.h"
#include "compute/fal/llm_answers.h"
#include "compute/fal/llm_bodies.h"
#include "compute/fal/prompt_stream.h"
#include "compute/fal/responses_body.h"
#include "llm/pricing/registry.h"
#include "llm/stream_chunk.h"
#include "support/content_streams.h"
#include "support/diag_capture.h"
#include "support/fal_wire.h"
#include "support/openai_wire.h"
#include "support/shared_mock_server.h"
#include "support/stream_bursts.h"

namespace travik::compute::fal {
namespace {

using llm::ChatMessage;
using llm::CompletionRequest;
using Kind = FalLlmEndpoint::Kind;
using testing::await;

// Exercises the fal code in two layers. The first tests call the path, body, answer and stream
// functions directly, with JSON or wire text written in place. The FalLlmWire tests then send
// whole requests to a shared local server, where the prefix /q marks the queue and /d the direct
// route, so the path a request reached also proves which transport was taken. Stream tests rest on
// one rule: a prompt event holds the whole output so far, and a chunk holds just what is new.
constexpr const char* kKey = "fal-canary-key:7Qz";

llm::ImageContent image_url(std::string url) { return llm::ImageContent{llm::ImageSource::url(std::move(url)), {}}; }

// Builds a message from a list of parts, which lets one message carry several kinds of media, as
// the routing and audio cases need.
ChatMessage parts_message(llm::Role role, std::vector<llm::ContentPart> parts) {
  ChatMessage message;
  message.role = role;
  message.content = llm::MessageContent::parts(std::move(parts));
  return message;
}

FalProvider made(FalOptions options) {
  auto provider = FalProvider::from_options(options);
  // Throwing with the error's text fails the test with a readable reason, instead of dereferencing
  // a result that holds no provider.
  if (!provider) throw std::runtime_error(provider.error().display());
  return *provider;
}

// The second argument asks for the enterprise form, which adds a last path segment. The third
// moves a media kind from the openrouter/router root to fal-ai/any-llm. Both together turn Video
// into fal-ai/any-llm/video/enterprise.
TEST(FalEndpoints, RoutePaths) {
  struct Case {
    FalLlmEndpoint endpoint;
    std::string path;
  } cases[] = {
      {FalLlmEndpoint::of(Kind::OpenAiChat), "openrouter/router/openai/v1/chat/completions"},
      {FalLlmEndpoint::of(Kind::OpenAiResponses), "openrouter/router/openai/v1/responses"},
      {FalLlmEndpoint::of(Kind::OpenAiEmbeddings), "openrouter/router/openai/v1/embeddings"},
      {FalLlmEndpoint::of(Kind::OpenRouter), "openrouter/router"},
      {FalLlmEndpoint::of(Kind::OpenRouter, true), "openrouter/router/enterprise"},
      {FalLlmEndpoint::of(Kind::AnyLlm), "fal-ai/any-llm"},
      {FalLlmEndpoint::of(Kind::AnyLlm, true), "fal-ai/any-llm/enterprise"},
      {FalLlmEndpoint::of(Kind::Vision), "openrouter/router/vision"},
      {FalLlmEndpoint::of(Kind::Vision, true, true), "fal-ai/any-llm/vision/enterprise"},
      {FalLlmEndpoint::of(Kind::Audio, false, true), "fal-ai/any-llm/audio"},
      {FalLlmEndpoint::of(Kind::Audio, true), "openrouter/router/audio/enterprise"},
      {FalLlmEndpoint::of(Kind::Video), "openrouter/router/video"},
      {FalLlmEndpoint::of(Kind::Video, true, true), "fal-ai/any-llm/video/enterprise"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.endpoint.path(), c.path) << c.endpoint.debug_name();
}

// Enterprise without a chosen endpoint leaves the default chat family for any-llm on the queue,
// and warns once about it. When the endpoint is named, the choice stands without a warning:
// OpenAiChat keeps its plain path even with enterprise set, while OpenRouter gains the suffix.
TEST(FalEndpoints, ConstructionPicksFamilyAndTransport) {
  testing::ScopedEnv env;
  env.set("FAL_KEY", "env-key");
  struct Case {
    FalOptions options;
    std::string path;
    FalLlmTransport transport;
    int warnings;
  } cases[] = {
      {{}, "openrouter/router/openai/v1/chat/completions", FalLlmTransport::Direct, 0},
      {{.enterprise = true}, "fal-ai/any-llm/enterprise", FalLlmTransport::Queue, 1},
      {{.endpoint = FalLlmEndpointKind::OpenAiChat, .enterprise = true},
       "openrouter/router/openai/v1/chat/completions",
       FalLlmTransport::Direct,
       0},
      {{.endpoint = FalLlmEndpointKind::OpenRouter, .enterprise = true},
       "openrouter/router/enterprise",
       FalLlmTransport::Queue,
       0},
      {{.endpoint = FalLlmEndpointKind::AnyLlm}, "fal-ai/any-llm", FalLlmTransport::Queue, 0},
      {{.endpoint = FalLlmEndpointKind::OpenAiEmbeddings},
       "openrouter/router/openai/v1/embeddings",
       FalLlmTransport::Direct,
       0},
  };
  for (const auto& c : cases) {
    // Opened inside the loop and before construction, so the count covers the warnings of this one
    // provider.
    testing::DiagCapture log(diag::Level::warn);
    FalProvider provider = made(c.options);
    EXPECT_EQ(provider.endpoint().path(), c.path);
    EXPECT_EQ(provider.transport(), c.transport) << c.path;
    EXPECT_EQ(provider.model_id(), "anthropic/claude-sonnet-4.5");
    EXPECT_EQ(provider.queue_base_url(), "https://queue.fal.run");
    EXPECT_EQ(static_cast<int>(log.take().size()), c.warnings) << c.path;
  }
}

TEST(FalEndpoints, MissingKeyAndBaseUrl) {
  testing::ScopedEnv env;
  env.set("FAL_KEY", "");
  auto refused = FalProvider::from_options({.api_key = ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "authentication failed: no API key for fal: set the FAL_KEY environment variable or pass api_key in options");
  // The two bases come from different places: the queue base from the options, the direct base
  // from this variable, which must be set before the provider is made. The trailing slash is
  // trimmed from the direct base.
  env.set(std::string(kDirectBaseUrlVariable).c_str(), "http://127.0.0.1:9/direct/");
  FalProvider provider = made({.api_key = "k", .base_url = "http://127.0.0.1:9/queue"});
  EXPECT_EQ(provider.queue_base_url(), "http://127.0.0.1:9/queue");
  EXPECT_EQ(provider.direct_base_url(), "http://127.0.0.1:9/direct");
}

// Video takes precedence over an image in the same message, and the root and enterprise flag of
// the configured endpoint survive the change of route. An image in a system message counts as
// well. The OpenAI chat endpoint stays as it is even with media present, and so does any endpoint
// when routing is off.
TEST(FalEndpoints, ModalityRouting) {
  ChatMessage image_and_video = parts_message(
      llm::Role::User, {llm::ContentPart::image(image_url("https://x/i.png")),
                        llm::ContentPart::video(llm::VideoContent{llm::ImageSource::url("https://x/v.mp4"), {}, {}})});
  ChatMessage system_image;
  system_image.role = llm::Role::System;
  system_image.content = llm::MessageContent::image(image_url("https://x/i.png"));
  struct Case {
    FalLlmEndpoint configured;
    bool auto_route;
    std::vector<ChatMessage> messages;
    std::string path;
  } cases[] = {
      {FalLlmEndpoint::of(Kind::AnyLlm, true), true, {image_and_video}, "fal-ai/any-llm/video/enterprise"},
      {FalLlmEndpoint::of(Kind::OpenRouter), true, {system_image, ChatMessage::user("hi")}, "openrouter/router/vision"},
      {FalLlmEndpoint::of(Kind::OpenAiChat), true, {image_and_video}, "openrouter/router/openai/v1/chat/completions"},
      {FalLlmEndpoint::of(Kind::AnyLlm), false, {image_and_video}, "fal-ai/any-llm"},
      {FalLlmEndpoint::of(Kind::AnyLlm), true, {ChatMessage::user("hi")}, "fal-ai/any-llm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effective_endpoint(c.configured, c.auto_route, c.messages).path(), c.path) << c.configured.debug_name();
}

TEST(FalBodies, ChatBodyHoldsOnlyWhatIsSet) {
  CompletionRequest request = CompletionRequest::of({ChatMessage::system("S"), ChatMessage::user("U")});
  // 0.5 is exact in binary, so widening the float adds no stray digits to the dumped text.
  request.temperature = 0.5f;
  EXPECT_EQ(
      build_chat_body("m", request).dump(),
      R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"m","temperature":0.5})");
  // A model named in the request wins over the one passed as the first argument, in each of the
  // three body builders.
  request.model = "other";
  // JSON has no NaN, so the temperature must read as null and not as a number.
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.max_tokens = 7;
  EXPECT_EQ(build_chat_body("m", request)["model"], "other");
  EXPECT_TRUE(build_chat_body("m", request)["temperature"].is_null());
  EXPECT_EQ(build_chat_body("m", request)["max_tokens"], 7);
  EXPECT_EQ(build_prompt_body("m", request, PromptMedia::None)["model"], "other");
  EXPECT_EQ(responses_format::build_body("m", request)["model"], "other");
}

// A prompt endpoint takes one string instead of a message list. System messages are gathered into
// system_prompt, and the rest become labelled paragraphs in their original order, both joined by
// blank lines.
TEST(FalBodies, PromptBodyLinesAndMedia) {
  ChatMessage tool = ChatMessage::tool("C");
  CompletionRequest request = CompletionRequest::of({ChatMessage::system("S1"), ChatMessage::system("S2"),
                                                     ChatMessage::user("A"), ChatMessage::assistant("B"), tool});
  Json body = build_prompt_body("m", request, PromptMedia::None);
  EXPECT_EQ(body["system_prompt"], "S1\n\nS2");
  EXPECT_EQ(body["prompt"], "User: A\n\nAssistant: B\n\nTool result: C");

  // With no text in the message the prompt is empty and carries no User label. The image address
  // is sent only when the body is built for images; with PromptMedia::None it is left out.
  ChatMessage only_image;
  only_image.content = llm::MessageContent::image(image_url("https://x/i.png"));
  CompletionRequest vision = CompletionRequest::of({only_image});
  EXPECT_EQ(build_prompt_body("m", vision, PromptMedia::Image).dump(),
            R"({"image_urls":["https://x/i.png"],"model":"m","prompt":""})");
  EXPECT_EQ(build_prompt_body("m", vision, PromptMedia::None).dump(), R"({"model":"m","prompt":""})");
  // Inline base64 data has no address to list, so the image_urls key is absent altogether rather
  // than an empty array.
  only_image.content = llm::MessageContent::image(llm::ImageContent{llm::ImageSource::base64("AAAA"), "image/png"});
  EXPECT_FALSE(build_prompt_body("m", CompletionRequest::of({only_image}), PromptMedia::Image).contains("image_urls"));

  auto audio = [](std::string url) {
    return llm::ContentPart::audio(llm::AudioContent{llm::ImageSource::url(std::move(url)), {}, {}});
  };
  // The body has a single audio_url, so of two recordings in separate messages the first is sent.
  CompletionRequest two_audio = CompletionRequest::of({parts_message(llm::Role::User, {audio("https://x/1.wav")}),
                                                       parts_message(llm::Role::User, {audio("https://x/2.wav")})});
  EXPECT_EQ(build_prompt_body("m", two_audio, PromptMedia::Audio)["audio_url"], "https://x/1.wav");
}

// One assistant message turns into two items, its text and then its tool call, whose arguments are
// sent as JSON inside a string. The tool message has no call id set, which shows as an empty
// call_id.
TEST(FalBodies, ResponsesBodyItems) {
  ChatMessage assistant = ChatMessage::assistant("T");
  assistant.tool_calls.push_back(llm::ToolCall{"c1", "f", Json{{"a", 1}}});
  ChatMessage tool = ChatMessage::tool("out");
  // An image from a local file cannot be sent this way: the part is dropped with one warning,
  // while its message stays as a user item with empty content.
  ChatMessage local;
  local.content = llm::MessageContent::image(llm::ImageContent{llm::ImageSource::file("/tmp/x.png"), {}});
  testing::DiagCapture log(diag::Level::warn);
  Json body = responses_format::build_body("m", CompletionRequest::of({assistant, tool, local}));
  EXPECT_EQ(body["input"].dump(), R"([{"content":[{"text":"T","type":"output_text"}],"role":"assistant"},)"
                                  R"({"arguments":"{\"a\":1}","call_id":"c1","name":"f","type":"function_call"},)"
                                  R"({"call_id":"","output":"out","type":"function_call_output"},)"
                                  R"({"content":[],"role":"user"}])");
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fal Responses API: local file source is not supported"), std::string::npos);

  // The format is what follows the slash in the media type: audio/wav gives wav and audio/ gives
  // an empty text. Without a media type it falls back to mp3.
  struct Case {
    std::optional<std::string> media_type;
    std::string format;
  } formats[] = {{"audio/wav", "wav"}, {"audio/", ""}, {std::nullopt, "mp3"}};
  for (const auto& c : formats) {
    auto item = responses_format::part_item(
        llm::ContentPart::audio(llm::AudioContent{llm::ImageSource::base64("QQ=="), c.media_type, {}}), "input_text");
    // part_item may yield no item, so this must hold before the dereference below.
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["input_audio"]["format"], c.format);
  }
}

// For chat, reasoning_content is preferred to reasoning, and a missing total is summed: 10+5=15.
// For the Responses family, the texts of separate messages are joined by a line break, and the
// function call between them adds no text. For any-llm, an error field wins even when output is
// present, and partial set to false reads as the finish reason stop.
TEST(FalAnswers, ReadingPerFamily) {
  const auto chat = FalLlmEndpoint::of(Kind::OpenAiChat);
  struct Case {
    FalLlmEndpoint endpoint;
    const char* answer;
    std::string expected;  // "content|reasoning|finish|usage" or the error's display
  } cases[] = {
      {chat, R"({"choices":[]})", "serialization error: fal openai chat: no choices"},
      {chat, R"({"choices":3})",
       "serialization error: fal openai chat parse: invalid type: integer `3`, expected a sequence"},
      {chat,
       R"({"model":"x","choices":[{"message":{"content":"hi","reasoning_content":"rc","reasoning":"r"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5}})",
       "hi|rc|stop|10+5=15"},
      {FalLlmEndpoint::of(Kind::OpenAiResponses),
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},{"type":"function_call","name":"f"},)"
       R"({"type":"message","content":[{"type":"output_text","text":"b"}]}],"usage":{"input_tokens":2,"output_tokens":3}})",
       "a\nb|-|-|2+3=5"},
      {FalLlmEndpoint::of(Kind::AnyLlm), R"({"output":"done","partial":false})", "done|-|stop|-"},
      {FalLlmEndpoint::of(Kind::AnyLlm), R"({"output":"x","error":"E"})", "request failed: fal: E"},
      {FalLlmEndpoint::of(Kind::AnyLlm), R"([1])",
       "serialization error: fal prompt-string parse: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto response = parse_llm_response("given", c.endpoint, Json::parse(c.answer));
    std::string got;
    if (!response) {
      got = response.error().display();
    } else {
      // A dash marks a field that is absent, so it cannot be confused with one that is present but
      // empty.
      got = response->content.value_or("-") + "|" + (response->reasoning ? response->reasoning->text : "-") + "|" +
            response->finish_reason.value_or("-") + "|" +
            (response->usage ? std::to_string(response->usage->prompt_tokens) + "+" +
                                   std::to_string(response->usage->completion_tokens) + "=" +
                                   std::to_string(response->usage->total_tokens)
                             : "-");
    }
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  // Arguments that are not valid JSON do not fail the whole answer: the tool call is kept, with
  // null in place of its arguments.
  auto call = parse_llm_response(
      "m", chat,
      Json::parse(
          R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{oops"}}]}}]})"));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->tool_calls.size(), 1u);
  EXPECT_TRUE(call->tool_calls[0].arguments.is_null());
}

// The chunks of a wire fed in these pieces, as "delta/finish" texts.
std::vector<std::string> stream_texts(std::vector<net::http::ChunkResult> pieces) {
  auto stream = prompt_event_stream(net::http::ByteStream::from_items(std::move(pieces)));
  std::vector<std::string> out;
  // The coroutine reaches the local variables through the lambda object, a temporary that lives
  // until the end of this full expression. It must therefore be awaited within the same statement.
  await([&]() -> asio::awaitable<int> {
    // An empty item ends the loop, but an error is an item like the others and reading goes on
    // after it. A chunk wrongly sent after an error would thus appear in the list.
    while (auto item = co_await stream.next()) {
      if (!*item) out.push_back("error " + item->error().display());
      else out.push_back((*item)->delta.value_or("<none>") + "/" + (*item)->finish_reason.value_or("-"));
    }
    co_return 0;
  }());
  return out;
}

// The same, the wire fed in two pieces cut at `cut`.
std::vector<std::string> stream_texts(const std::string& wire, std::size_t cut) {
  // Empty pieces are left out, so a cut at 0 or at the full length feeds the wire as a single
  // piece.
  std::vector<net::http::ChunkResult> pieces;
  if (cut > 0) pieces.emplace_back(wire.substr(0, cut));
  if (cut < wire.size()) pieces.emplace_back(wire.substr(cut));
  return stream_texts(std::move(pieces));
}

// Each event repeats the output so far, and the delta is the part beyond the previous one: He and
// then Hello give He and llo. The closing event repeats Hello with partial set to false, so its
// chunk has no delta, only the finish reason.
TEST(FalPromptStream, SameChunksWhateverTheSplit) {
  struct Case {
    std::string wire;
    std::vector<std::string> chunks;
  } cases[] = {
      {"data: {\"output\":\"He\",\"partial\":true}\n\ndata: {\"output\":\"Hello\"}\n\n"
       "data: {\"output\":\"Hello\",\"partial\":false}\n\n",
       {"He/-", "llo/-", "<none>/stop"}},
      // A two-byte character and "\r\n" line ends, cut anywhere, arrive whole.
      {"data: {\"output\":\"caf\xC3\xA9\"}\r\n\r\ndata: {\"output\":\"caf\xC3\xA9 ok\",\"partial\":false}\r\n\r\n",
       {"caf\xC3\xA9/-", " ok/stop"}},
      {"data: {\"output\":\"a\"}\ndata: {\"output\":\"ab\"}\n\n", {"a/-"}},
      {"data: {\"output\":\"a\"}\n\ndata: {\"output\":\"ab\"}\n", {"a/-"}},
      {"data: {\"error\":\"boom\"}\n\ndata: {\"output\":\"x\"}\n\n", {"error request failed: fal: boom"}},
      {": ping\n\ndata: [DONE]\n\ndata: not json\n\ndata: {\"output\":\"z\",\"partial\":false}\n\n", {"z/stop"}},
  };
  // The later rows fix the edges. Two data lines in one event give the first line's text only, and
  // an event without its closing blank line is dropped at the end of the wire. An error ends the
  // stream. Comments, [DONE] and text that is not JSON are skipped without ending it, so z still
  // arrives.
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut)
      ASSERT_EQ(stream_texts(c.wire, cut), c.chunks) << "split at byte " << cut << " of " << c.wire;
  }
}

// Many events, "\n\n" and "\r\n" ends mixed, fed in pieces of every size up to a few events: each read once, in
// order, whatever was left of the buffer when the next piece came.
TEST(FalPromptStream, ManyEventsInPiecesOfAnySize) {
  std::string wire;
  std::vector<std::string> expected;
  std::string output;
  for (int i = 0; i < 40; ++i) {
    // Every seventh piece ends in a two-byte character, so small piece sizes also cut through
    // characters.
    const std::string piece = std::to_string(i) + (i % 7 == 0 ? " \xC3\xA9" : ",");
    // The output grows while the expected chunk is the new piece alone: event 1 carries both the
    // first piece and "1,", yet must give just "1,".
    output += piece;
    wire += "data: {\"output\":\"" + output + "\"}" + (i % 3 == 0 ? "\r\n\r\n" : "\n\n");
    // A comment event produces no chunk, so nothing is added to the expected list.
    if (i % 5 == 0) wire += ": keep-alive\n\n";
    expected.push_back(piece + "/-");
  }
  // The output is unchanged from the last event, which leaves a finish reason without a delta.
  wire += "data: {\"output\":\"" + output + "\",\"partial\":false}\n\n";
  expected.push_back("<none>/stop");
  // Sizes run from 1 to 16 one by one, then in steps of 23 from 39 up to 200. The small ones split
  // line ends and characters; the large ones can hold more than one event and part of the next.
  for (std::size_t size = 1; size <= 200; size += (size < 16 ? 1 : 23)) {
    std::vector<net::http::ChunkResult> pieces;
    for (std::size_t at = 0; at < wire.size(); at += size) pieces.emplace_back(wire.substr(at, size));
    ASSERT_EQ(stream_texts(std::move(pieces)), expected) << "pieces of " << size << " bytes";
  }
}

// Events received in one piece are all at hand after the first wait, an error among them included.
TEST(FalPromptStream, EventsAtHandPassInOneBurst) {
  struct Case {
    std::string wire;
    std::vector<std::string> chunks;
  } cases[] = {
      {"data: {\"output\":\"He\",\"partial\":true}\n\ndata: {\"output\":\"Hello\"}\n\n"
       "data: {\"output\":\"Hello\",\"partial\":false}\n\n",
       {"He/-", "llo/-", "<none>/stop"}},
      {"data: {\"output\":\"a\"}\n\ndata: {\"error\":\"boom\"}\n\ndata: {\"output\":\"ab\"}\n\n",
       {"a/-", "error request failed: fal: boom"}},
  };
  for (const auto& c : cases) {
    // The whole wire arrives as one piece, so the later events already lie in the buffer when the
    // first chunk is handed out.
    auto read = testing::drain_in_bursts(
        prompt_event_stream(net::http::ByteStream::from_items({net::http::ChunkResult(c.wire)})));
    std::vector<std::string> out;
    for (const auto& item : read.items) {
      if (!item) out.push_back("error " + item.error().display());
      else out.push_back(item->delta.value_or("<none>") + "/" + item->finish_reason.value_or("-"));
    }
    EXPECT_EQ(out, c.chunks) << c.wire;
    // One wait for all the chunks: going back to wait between events already received would raise
    // this count. In the second row the event after the error gives no chunk.
    EXPECT_EQ(read.waits, 1u) << c.wire;
  }
}

TEST(FalPromptStream, ReadFailureEndsTheStream) {
  // The event before the failed read is complete and must be delivered first. The failure then
  // comes as an error item with the read's own text at its end, and the stream stops.
  auto stream = prompt_event_stream(
      net::http::ByteStream::from_items({net::http::ChunkResult(std::string("data: {\"output\":\"a\"}\n\n")),
                                         net::http::ChunkResult(std::unexpected(std::string("connection reset")))}));
  std::vector<std::string> out;
  await([&]() -> asio::awaitable<int> {
    while (auto item = co_await stream.next()) out.push_back(*item ? *(*item)->delta : item->error().display());
    co_return 0;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "request failed: fal sse read: connection reset"}));
}

// Fixture for tests that send real requests to the shared server. Its provider helper fills in the
// key and both base addresses and leaves the other options to the test.
class FalLlmWire : public testing::SharedMockServer {
 protected:
  std::shared_ptr<FalProvider> provider(FalOptions options = {}) {
    // Set after the caller's options are taken, so the key and queue base given here replace
    // whatever a test passed.
    options.api_key = kKey;
    options.base_url = server().url("/q");
    // The direct base is set explicitly to /d, apart from the queue's /q. The 1 ms poll interval
    // keeps tests that step through several queue states short.
    return std::make_shared<FalProvider>(
        made(options).with_direct_base_url(server().url("/d")).with_poll_interval(std::chrono::milliseconds(1)));
  }
  // Includes the /d prefix, so a request recorded under this path went the direct way.
  static constexpr const char* kChatPath = "/d/openrouter/router/openai/v1/chat/completions";
};

TEST_F(FalLlmWire, DirectChatNamesAndPricesTheRequestedModel) {
  // The prices are per million tokens. They are registered under a model name made for this test,
  // so the cost does not hang on the built-in price list.
  llm::pricing::register_pricing("fal-test-requested-model", {3.0, 15.0, {}, {}});
  // The server reports another model than the one asked for, which lets the test tell which of the
  // two names the response and its price follow.
  server().add_route(testing::openai_wire::chat_completion(
      kChatPath,
      {{"content", "Hi"}, {"model", "served-model"}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}));
  CompletionRequest request = CompletionRequest::of({ChatMessage::user("hello")});
  request.model = "fal-test-requested-model";
  auto response = await(provider()->complete(request));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->content, "Hi");
  EXPECT_EQ(response->model, "fal-test-requested-model");
  ASSERT_TRUE(response->cost);
  // 10 × 3 + 5 × 15 = 105, divided by a million: 0.000105.
  EXPECT_DOUBLE_EQ(*response->cost, (10 * 3.0 + 5 * 15.0) / 1'000'000);
  ASSERT_TRUE(response->timing);
  // A direct call does not pass through the queue, so there is no queue time and the execution
  // time equals the total.
  EXPECT_FALSE(response->timing->queue_ms);
  EXPECT_EQ(response->timing->execution_ms, response->timing->total_ms);
  // Compared as parsed JSON, so key order and spacing in the sent text do not matter.
  EXPECT_EQ(Json::parse(server().request_body(kChatPath)),
            Json::parse(R"({"messages":[{"content":"hello","role":"user"}],"model":"fal-test-requested-model"})"));
  bool keyed = false;
  // The headers are searched for the name in lower case, and the value must use the scheme word
  // Key before the key itself.
  for (const auto& [name, value] : server().request_headers(kChatPath))
    keyed = keyed || (name == "authorization" && value == std::string("Key ") + kKey);
  EXPECT_TRUE(keyed);
}

// The status decides the kind of error. For 429 the server's retry_after of 2 is in seconds and is
// reported as 2000 ms.
TEST_F(FalLlmWire, DirectStatusErrors) {
  struct Case {
    int status;
    std::string expected;
  } cases[] = {
      {401, "authentication failed: authentication failed"},
      {429, "rate limited: retry after 2000ms"},
  };
  for (const auto& c : cases) {
    // Both cases answer on the same path, so the previous route has to go before the next is
    // added.
    server().reset();
    server().add_route(testing::openai_wire::error(kChatPath, {{"status", c.status}, {"retry_after", "2"}}));
    auto response = await(provider()->complete(CompletionRequest::of({ChatMessage::user("x")})));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().display(), c.expected);
  }
  server().reset();
  // A status of 200 does not make the call succeed: a body that cannot be parsed is reported as an
  // invalid response, with the parser's position in it.
  server().add_route({{"path", kChatPath}, {"status", 200}, {"body", "{not json"}});
  auto bad = await(provider()->complete(CompletionRequest::of({ChatMessage::user("x")})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "completion error: invalid response: serialization error: key must be a string at line 1 column 2");
}

TEST_F(FalLlmWire, QueuedPromptCompletion) {
  // The job is reported as queued, then running, then completed before its output can be fetched,
  // so the provider has to poll through the states.
  server().add_route(
      testing::fal_wire::queue("/q", {{"states", Json::parse(R"(["IN_QUEUE","IN_PROGRESS","COMPLETED"])")},
                                      {"output", testing::fal_wire::output("prompt_output", {{"output", "Paris"}})}}));
  auto response =
      await(provider({.endpoint = FalLlmEndpointKind::AnyLlm})
                ->complete(CompletionRequest::of({ChatMessage::system("Be brief"), ChatMessage::user("Capital?")})));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->content, "Paris");
  EXPECT_EQ(response->finish_reason, "stop");
  EXPECT_FALSE(response->usage);
  // Unlike the direct call, a queued one reports the time spent waiting in the queue.
  ASSERT_TRUE(response->timing && response->timing->queue_ms);
  // The system message goes into its own field and the user text gets its label, as in the prompt
  // body tests. The model is the provider's default, since the request names none.
  EXPECT_EQ(
      Json::parse(server().request_body("/q/fal-ai/any-llm")),
      Json::parse(R"({"model":"anthropic/claude-sonnet-4.5","prompt":"User: Capital?","system_prompt":"Be brief"})"));
}

TEST_F(FalLlmWire, StreamsByFamily) {
  server().add_route(
      testing::openai_wire::chat_stream(kChatPath, {{"pieces", {"Hel", "lo \xC3\xA9"}}, {"cuts", {"\xC3\xA9"}}}));
  auto stream = await(provider()->stream(CompletionRequest::of({ChatMessage::user("x")})));
  ASSERT_TRUE(stream) << stream.error().display();
  std::string text;
  await([&]() -> asio::awaitable<int> {
    // Chunks without a delta are passed over; the joined text must still hold both bytes of the é
    // in order.
    while (auto item = co_await stream->next())
      if (*item && (*item)->delta) text += *(*item)->delta;
    co_return 0;
  }());
  EXPECT_EQ(text, "Hello \xC3\xA9");
  EXPECT_EQ(Json::parse(server().request_body(kChatPath))["stream"], true);

  // The any-llm family completes through the queue, but its stream is requested under the direct
  // base with /stream added to the path.
  server().add_route(testing::fal_wire::route("/d/fal-ai/any-llm/stream", "prompt_stream",
                                              {{"outputs", {"Pa", "Paris"}}, {"line_end", "\r\n"}, {"every", 3}}));
  auto prompt = await(
      provider({.endpoint = FalLlmEndpointKind::AnyLlm})->stream(CompletionRequest::of({ChatMessage::user("x")})));
  ASSERT_TRUE(prompt) << prompt.error().display();
  std::vector<std::string> deltas;
  await([&]() -> asio::awaitable<int> {
    while (auto item = co_await prompt->next()) deltas.push_back(*item ? (*item)->delta.value_or("") : "error");
    co_return 0;
  }());
  // The outputs Pa and Paris give the deltas Pa and ris. The empty last entry is the closing
  // chunk, which has no delta.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Pa", "ris", ""}));

  // Streaming is refused for the Responses family before anything is sent, which the empty request
  // list below confirms.
  auto refused = await(provider({.endpoint = FalLlmEndpointKind::OpenAiResponses})
                           ->stream(CompletionRequest::of({ChatMessage::user("x")})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), llm::TravikError::Kind::Unsupported);
  EXPECT_TRUE(server().requests_to("/d/openrouter/router/openai/v1/responses").empty());
}

// A completion on the embeddings endpoint sends the text of each message as one input, in order.
// The vectors have no place in a chat answer's content, so the raw data is found in the response's
// metadata.
TEST_F(FalLlmWire, EmbeddingsFamilyPostsAnEmbeddingsBody) {
  const std::string path = "/d/openrouter/router/openai/v1/embeddings";
  server().add_route(testing::openai_wire::embeddings(path));
  auto response = await(provider({.endpoint = FalLlmEndpointKind::OpenAiEmbeddings})
                            ->complete(CompletionRequest::of({ChatMessage::user("one"), ChatMessage::user("two")})));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(Json::parse(server().request_body(path)),
            Json::parse(R"({"input":["one","two"],"model":"anthropic/claude-sonnet-4.5"})"));
  EXPECT_TRUE(response->metadata.get().contains("data"));
}

TEST_F(FalLlmWire, EmbeddingModel) {
  // The embedding model posts to the queue, although a completion on the same endpoint family goes
  // direct.
  server().add_route(testing::fal_wire::queue(
      "/q",
      {{"states", Json::parse(R"(["COMPLETED"])")},
       {"output",
        Json::parse(R"({"data":[{"embedding":[1,"x",2.5]},{"embedding":[3,4]}],"usage":{"prompt_tokens":4}})")}}));
  // The size is part of the request and also a check on the answer: with 2 declared, the
  // two-number vectors below are accepted.
  FalEmbeddingModel model = provider()->embedding_model().with_dimensions(2);
  auto response = await(model.embed({"a", "b"}));
  ASSERT_TRUE(response) << response.error().display();
  // The entry that is not a number is skipped, so [1,"x",2.5] becomes two values and still fits
  // the declared size.
  EXPECT_EQ(response->embeddings, (std::vector<std::vector<float>>{{1.0f, 2.5f}, {3.0f, 4.0f}}));
  // A usage object with prompt_tokens alone is not reported as usage.
  EXPECT_FALSE(response->usage);
  EXPECT_EQ(response->model, "openai/text-embedding-3-small");
  EXPECT_EQ(Json::parse(server().request_body("/q/openrouter/router/openai/v1/embeddings")),
            Json::parse(R"({"dimensions":2,"input":["a","b"],"model":"openai/text-embedding-3-small"})"));

  // Without a chosen size the model's own 1536 applies, so the same two-number answer is now an
  // error that names the index of the vector.
  auto wrong = await(provider()->embedding_model().embed({"a"}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "completion error: invalid response: embedding 0 has 2 dimensions, but the model declares 1536");
  // Reads the latest request on the path, as the first one is still recorded. It has no dimensions
  // field because none was asked for.
  EXPECT_EQ(Json::parse(server().request_body("/q/openrouter/router/openai/v1/embeddings", -1)),
            Json::parse(R"({"input":["a"],"model":"openai/text-embedding-3-small"})"));

  // An object where the list belongs is treated like a missing field.
  EXPECT_EQ(read_embeddings_output(Json::parse(R"({"data":{}})"), "m").error().display(),
            "serialization error: fal embeddings: missing 'data' field");
}

}  // namespace
}  // namespace travik::compute::fal
