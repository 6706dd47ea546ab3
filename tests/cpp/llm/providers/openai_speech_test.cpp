// OpenAI speech synthesis over the loopback mock: the body with its defaults and merged parameters, the
// URL, the audio result in base64 typed by the answer's Content-Type, the status table, and the key kept
// out of logs and error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "llm/providers/openai/openai_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"
#include "support/shared_mock_server.h"
#include "base/json/fwd.h"

namespace {

using json = travik::Json;
using travik::llm::AudioResult;
using travik::llm::MediaType;
using travik::llm::ProviderHttpError;
using travik::llm::SpeechRequest;
using travik::llm::TravikError;
using travik::llm::providers::OpenAiProvider;
using travik::llm::providers::ProviderOptions;
using travik::testing::DiagCapture;
using travik::testing::MockHttp;
using travik::testing::run;
using travik::testing::ScopedEnv;
using travik::testing::SharedMockServer;
namespace wire = travik::testing::openai_wire;

// The word "canary" inside the key is what the last test searches for in logs and error texts. A
// replacement key has to keep it, or that search would pass without proving anything.
constexpr const char* kSpeechKey = "sk-canary-8d2b6e0f4a1c3e5b";
const std::string kSpeechPath = "/v1/audio/speech";

// What the mock sends by default: an ID3 tag, then every byte value.
std::string speech_bytes() {
  // The explicit length of 10 keeps the zero bytes of the literal. Built from the bare pointer,
  // the string would stop at the first zero and hold just 4 bytes. With the 256 values below, the
  // sample is 266 bytes long.
  std::string bytes("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) bytes.push_back(static_cast<char>(byte));
  return bytes;
}

class Speech : public SharedMockServer {
 protected:
  // Builds a new provider against the mock at the given base path. A refused configuration is
  // thrown, so the test fails with the error's own text instead of dereferencing an empty result.
  std::shared_ptr<OpenAiProvider> speech(std::string base_path = "/v1") {
    auto built = OpenAiProvider::create({.api_key = kSpeechKey, .base_url = server().url(base_path)});
    if (!built) throw std::runtime_error(built.error().display());
    return *built;
  }
};

SpeechRequest say(std::string text) {
  SpeechRequest request;
  request.text = std::move(text);
  return request;
}

// Bodies are compared as serialized text, not as parsed JSON, so key order and number formatting
// count too. The expected strings list their keys alphabetically.
TEST_F(Speech, BodiesWithDefaultsOptionsAndMergedParameters) {
  struct Case {
    std::string name;
    SpeechRequest request;
    std::string body;
  };
  SpeechRequest full = say("Bonjour à tous");
  full.voice = "nova";
  full.voice_url = "https://voices.example/ref.wav";
  // The language is set here, yet the expected body for this case has no such key: the field is
  // accepted in the request but does not reach the wire.
  full.language = "fr";
  // 1.25 is exact in binary and prints unchanged. The 0.7f below is not: widened to double it
  // becomes 0.699999988079071, and that is the text expected in the body.
  full.speed = 1.25f;
  full.model = "gpt-4o-mini-tts";
  SpeechRequest odd_speed = say("x");
  odd_speed.speed = 0.7f;
  SpeechRequest nan_speed = say("x");
  // JSON has no NaN, so the speed key stays in the body with the value null; the request is still
  // sent and succeeds.
  nan_speed.speed = std::numeric_limits<float>::quiet_NaN();
  SpeechRequest merged = say("x");
  // Mixes new keys with keys the body already has. "instructions" and "stream_format" are added,
  // while response_format, model and voice stay at mp3, tts-1 and alloy. Defaults count as body
  // keys, so parameters cannot set a model or voice even when the request leaves them unset.
  merged.parameters = json{{"instructions", "Speak calmly."},
                           {"response_format", "wav"},
                           {"model", "tts-1-hd"},
                           {"voice", "echo"},
                           {"stream_format", "audio"}};
  SpeechRequest not_object = say("x");
  // An array has no keys to merge, so it is ignored without an error and the body equals that of a
  // plain request.
  not_object.parameters = json::array({"instructions", "loud"});

  const std::vector<Case> cases = {
      {"text only", say("hello"), R"({"input":"hello","model":"tts-1","response_format":"mp3","voice":"alloy"})"},
      {"every field", full,
       R"({"input":"Bonjour à tous","model":"gpt-4o-mini-tts","response_format":"mp3","speed":1.25,)"
       R"("voice":"nova","voice_url":"https://voices.example/ref.wav"})"},
      {"single-precision speed widened", odd_speed,
       R"({"input":"x","model":"tts-1","response_format":"mp3","speed":0.699999988079071,"voice":"alloy"})"},
      {"NaN speed", nan_speed, R"({"input":"x","model":"tts-1","response_format":"mp3","speed":null,"voice":"alloy"})"},
      {"parameters never replace the body's keys", merged,
       R"({"input":"x","instructions":"Speak calmly.","model":"tts-1","response_format":"mp3",)"
       R"("stream_format":"audio","voice":"alloy"})"},
      {"parameters that are not an object", not_object,
       R"({"input":"x","model":"tts-1","response_format":"mp3","voice":"alloy"})"},
  };
  // One route serves every case, so the checks below read the latest request: index -1 for body
  // and headers, back() for the method.
  server().add_route(wire::speech(kSpeechPath, speech_bytes()));
  auto tts = speech();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(tts->text_to_speech(c.request));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(server().request_body(kSpeechPath, -1), c.body);
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& pair : server().request_headers(kSpeechPath, -1)) {
      // Host carries the mock's own address, so it is left out. The remaining headers are compared
      // as an ordered list, which makes an added, missing or moved header fail the test.
      if (pair.first != "Host") headers.push_back(std::move(pair));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "*/*"},
        {"authorization", std::string("Bearer ") + kSpeechKey},  // the transport sends names in lower case
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(c.body.size())}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(server().requests_to(kSpeechPath).back()["method"], "POST");
  }
}

// The mock has a route for the exact path only. If "/v1//" kept its slashes, the request would go
// to "/v1///audio/speech" and not be counted below.
TEST_F(Speech, TrailingSlashesOfTheBaseUrlAreDropped) {
  server().add_route(wire::speech(kSpeechPath, speech_bytes()));
  for (const char* base : {"/v1", "/v1/", "/v1//"}) {
    ASSERT_TRUE(run(speech(base)->text_to_speech(say("a"))).has_value()) << base;
  }
  EXPECT_EQ(server().requests_to(kSpeechPath).size(), 3u);
}

TEST_F(Speech, TheAudioComesBackInBase64TypedByTheContentType) {
  const std::string audio = speech_bytes();
  struct Case {
    json headers;
    MediaType type;
  };
  // Type names match without regard to case, so "Audio/OGG" is ogg. The whole value has to match,
  // though: "audio/mpeg; charset=binary" is not taken for mp3 but kept word for word as another
  // type. A null Content-Type is expected to give mp3.
  const std::vector<Case> cases = {
      {json::array({json::array({"Content-Type", "audio/wav"})}), MediaType::Kind::wav},
      {json::array({json::array({"Content-Type", "Audio/OGG"})}), MediaType::Kind::ogg},
      {json::array({json::array({"Content-Type", "audio/mpeg; charset=binary"})}),
       MediaType::other("audio/mpeg; charset=binary")},
      {json::array({json::array({"Content-Type", nullptr})}), MediaType::Kind::mp3},
  };
  for (const auto& c : cases) {
    // Clears the previous case's route, so that this case's Content-Type is the one answered.
    server().reset();
    server().add_route(wire::speech(kSpeechPath, audio, {{"headers", c.headers}, {"every", 100}}));
    auto result = run(speech()->text_to_speech(say("hello")));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->audio.size(), 1u);
    const auto& clip = result->audio.front();
    EXPECT_EQ(clip.media.media_type, c.type) << c.headers.dump();
    ASSERT_TRUE(clip.media.base64.has_value());
    EXPECT_EQ(*clip.media.base64, travik::base64_encode(audio));
    // Decoding back to the sample shows that every byte value survives, zeros included.
    EXPECT_EQ(travik::base64_decode(*clip.media.base64), audio);
    // The size counts the raw audio, not its encoded form: 266 bytes here, against 356 base64
    // characters.
    EXPECT_EQ(clip.media.file_size, audio.size());
    EXPECT_FALSE(clip.media.url.has_value());
    EXPECT_FALSE(clip.media.raw_content.has_value());
    EXPECT_EQ(clip.media.metadata.get(), json::object());
    // The values are joined with ||, so a single one that is set fails the check.
    EXPECT_FALSE(clip.duration_seconds || clip.sample_rate || clip.channels);
    EXPECT_FALSE(result->timing.queue_ms.has_value());
    EXPECT_FALSE(result->timing.execution_ms.has_value());
    EXPECT_TRUE(result->timing.total_ms.has_value());
    EXPECT_FALSE(result->cost || result->usage || result->audio_seconds);
    EXPECT_EQ(result->metadata.get(), json::object());
  }
}

// Uses 201 with no body to show that success covers more than status 200 and that missing content
// is not an error.
TEST_F(Speech, AnyTwoHundredAnswerIsAudioEvenWhenEmpty) {
  server().add_route(wire::speech(kSpeechPath, "", {{"status", 201}}));
  auto result = run(speech()->text_to_speech(say("hello")));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The base64 field has to be present and empty. An absent optional would not compare equal to
  // "".
  EXPECT_EQ(result->audio.front().media.base64, "");
  EXPECT_EQ(result->audio.front().media.file_size, 0u);
}

TEST_F(Speech, StatusesMapToTheirErrors) {
  const std::string url = server().url(kSpeechPath);
  struct Case {
    json route;
    std::string display;
  };
  // The 401 answer repeats the key in its message, and the expected text drops that message
  // entirely. The 404 and 500 texts keep the server's message, the full URL and the request id.
  // For 429, a retry_after of "3" is read as seconds and shown as 3000ms.
  const std::vector<Case> cases = {
      {wire::error(kSpeechPath,
                   {{"status", 401}, {"message", std::string("Incorrect API key provided: ") + kSpeechKey}}),
       "authentication failed: authentication failed"},
      {wire::error(kSpeechPath, {{"status", 404}}),
       "openai HTTP 404 at " + url +
           ": The model `gpt-x` does not exist. (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)"},
      {wire::error(kSpeechPath, {{"status", 429}, {"retry_after", "3"}}), "rate limited: retry after 3000ms"},
      {wire::error(kSpeechPath, {{"status", 500}}), "openai HTTP 500 at " + url +
                                                        ": The server had an error while processing your request. "
                                                        "(request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)"},
  };
  for (const auto& c : cases) {
    server().reset();
    server().add_route(c.route);
    // The base URL has a trailing slash here while the expected texts have none, so the URL in an
    // error is the trimmed one that was really requested.
    auto result = run(speech("/v1/")->text_to_speech(say("a")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.display);
  }

  // The loop compared display texts; this part checks the same 404 through its typed fields.
  server().reset();
  server().add_route(wire::error(kSpeechPath, {{"status", 404}}));
  auto missing = run(speech()->text_to_speech(say("a")));
  const auto* http_error = missing.error().get_if<ProviderHttpError>();
  // get_if gives null when the error is of another kind, so the test has to stop here before
  // reading the fields.
  ASSERT_NE(http_error, nullptr);
  EXPECT_EQ(http_error->provider, "openai");
  EXPECT_EQ(http_error->status, 404);
  EXPECT_EQ(http_error->endpoint, url);
}

TEST_F(Speech, TransportFailuresComeBackAsRequestErrors) {
  // Declared outside the block because the address must outlive the server it came from.
  std::string base;
  {
    MockHttp gone;
    base = gone.url("/v1");
  }  // its port is closed now
  auto tts = OpenAiProvider::create({.api_key = kSpeechKey, .base_url = base});
  // Creating a provider does not contact the server, so the dead address shows up only when the
  // request is made.
  ASSERT_TRUE(tts.has_value());
  auto result = run((*tts)->text_to_speech(say("a")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TravikError::Kind::Request) << result.error().display();
}

TEST_F(Speech, TheKeyNeverShowsInLogsOrErrors) {
  // Must exist before the first provider is built, so that log lines from creation onwards are
  // caught.
  DiagCapture capture;  // trace level
  std::vector<std::string> texts;
  // 200 covers what a successful call logs; the other four add their error texts as well.
  for (int status : {200, 401, 404, 429, 500}) {
    server().reset();
    if (status == 200) server().add_route(wire::speech(kSpeechPath, speech_bytes()));
    else server().add_route(wire::error(kSpeechPath, {{"status", status}}));
    auto result = run(speech()->text_to_speech(say("a")));
    if (!result) texts.push_back(result.error().display());
  }
  // With the variable cleared and no key in the options, create has to fail, which adds the logs
  // of that path to the captured lines.
  ScopedEnv env;
  env.set("OPENAI_API_KEY", nullptr);
  auto missing = OpenAiProvider::create({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass "
            "api_key in options");
  for (const auto& line : capture.take()) texts.push_back(line);
  // Looking for a fragment instead of the whole key also catches a shortened or partly masked key
  // that still contains it.
  for (const auto& text : texts) EXPECT_EQ(text.find("canary"), std::string::npos) << text;
}

}  // namespace
