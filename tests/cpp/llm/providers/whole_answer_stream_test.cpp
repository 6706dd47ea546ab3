// Stream requests answered with one whole JSON body, for every dialect: a service that ignores "stream": true
// gives its answer as one chunk, and an error object sent with status 200 becomes the stream's error; a
// stream never ends clean with nothing in it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/common/whole_answer_stream.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai/openai_provider.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "support/anthropic_wire.h"
#include "support/chat_provider.h"
#include "support/gemini_wire.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/stream_bursts.h"
#include "base/json/fwd.h"

namespace travik::llm::providers {
namespace {

using testing::MockHttp;

constexpr const char* kKey = "sk-canary-whole-7c1e";

// One item as text: "error: {display}", or the chunk's set fields.
std::string describe(const LlmResult<StreamChunk>& item) {
  if (!item) return "error: " + item.error().display();
  std::string out = "chunk";
  if (item->delta) out += " delta=" + *item->delta;
  if (item->finish_reason) out += " finish=" + *item->finish_reason;
  for (const auto& call : item->tool_calls) out += " call=" + call.name + "/" + call.arguments.get().dump();
  if (item->usage) {
    out +=
        " usage=" + std::to_string(item->usage->prompt_tokens) + "/" + std::to_string(item->usage->completion_tokens);
  }
  return out;
}

std::vector<std::string> stream_items(CompletionModel& model) {
  auto stream = testing::open_stream(model);
  if (!stream) return {"opening failed: " + stream.error().display()};
  std::vector<std::string> out;
  for (const auto& item : testing::drain(std::move(*stream))) out.push_back(describe(item));
  return out;
}

struct WholeCase {
  const char* label;
  std::function<travik::Json()> route;
  std::function<std::shared_ptr<CompletionModel>(MockHttp&)> model;
  std::vector<std::string> items;
};

std::shared_ptr<CompletionModel> openai(MockHttp& server) {
  return *OpenAiProvider::create({.api_key = kKey, .model = std::nullopt, .base_url = server.url("/v1")});
}
std::shared_ptr<CompletionModel> compat(MockHttp& server) {
  OpenAiCompatConfig config;
  config.provider_name = "local";
  config.base_url = server.url("/v1");
  config.api_key = kKey;
  config.default_model = "llama";
  return std::make_shared<OpenAiCompatProvider>(std::move(config));
}
std::shared_ptr<CompletionModel> anthropic(MockHttp& server) {
  return *AnthropicProvider::create({.api_key = kKey, .model = std::nullopt, .base_url = server.url("/v1")});
}
std::shared_ptr<CompletionModel> gemini(MockHttp& server) {
  return *GeminiProvider::create({.api_key = kKey, .model = std::nullopt, .base_url = server.url("/v1beta")});
}

const std::string kWholeChat = "/v1/chat/completions";
const std::string kWholeMessages = "/v1/messages";
const std::string kGeminiStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

TEST(WholeAnswerStream, EveryDialectHandsOnAWholeAnswerOrItsError) {
  namespace oai = testing::openai_wire;
  namespace ant = testing::anthropic_wire;
  namespace gem = testing::gemini_wire;
  const std::string echoed = std::string("Incorrect API key provided: ") + kKey;
  const std::vector<WholeCase> cases = {
      {"OpenAI: a whole completion",
       [] { return oai::chat_completion(kWholeChat, {{"content", "Hi there"}}); },
       openai,
       {"chunk delta=Hi there finish=stop usage=19/10"}},
      {"OpenAI: an error object with status 200",
       [&] { return oai::error(kWholeChat, {{"status", 200}, {"message", echoed}}); },
       openai,
       {"error: completion error: stream error: Incorrect API key provided: [REDACTED]"}},
      {"compatible server ignoring stream",
       [] { return oai::chat_completion(kWholeChat, {{"content", "Hi"}}); },
       compat,
       {"chunk delta=Hi finish=stop usage=19/10"}},
      {"compatible server: error object",
       [] { return oai::error(kWholeChat, {{"status", 200}, {"message", "no slots"}}); },
       compat,
       {"error: completion error: stream error: no slots"}},
      {"Anthropic: a whole message",
       [] { return ant::message(kWholeMessages); },
       anthropic,
       {"chunk delta=Hello! How can I help you today? finish=end_turn usage="}},
      {"Anthropic: an error object with status 200",
       [] { return ant::error(kWholeMessages, {{"status", 200}, {"message", "Overloaded"}}); },
       anthropic,
       {"error: completion error: stream error: Overloaded"}},
      {"Gemini: a whole answer",
       [] { return gem::generate_content(kGeminiStream, {{"text", "Hallo"}}); },
       gemini,
       {"chunk delta=Hallo finish=STOP usage="}},
      {"Gemini: the stream as one JSON array",
       [] {
         return gem::json_reply(kGeminiStream,
                                travik::Json::array({gem::answer({gem::candidate({gem::text_part("Hal")})}),
                                                     gem::answer({gem::candidate({gem::text_part("lo")})})}));
       },
       gemini,
       {"chunk delta=Hal", "chunk delta=lo"}},
      {"Gemini: an error object with status 200",
       [] { return gem::error(kGeminiStream, {{"status", 200}, {"message", "quota"}}); },
       gemini,
       {"error: completion error: stream error: quota"}},
  };
  for (const auto& c : cases) {
    MockHttp server;
    server.add_route(c.route());
    auto model = c.model(server);
    auto items = stream_items(*model);
    ASSERT_EQ(items.size(), c.items.size()) << c.label << ": " << travik::Json(items).dump();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Usage counts differ by dialect's mock defaults: only their presence is compared where left open.
      if (c.items[i].ends_with("usage=")) EXPECT_TRUE(items[i].starts_with(c.items[i])) << c.label << ": " << items[i];
      else EXPECT_EQ(items[i], c.items[i]) << c.label;
    }
  }
}

TEST(WholeAnswerStream, JsonAnswersAreToldApartByTheirHead) {
  struct Type {
    const char* value;
    bool json;
  };
  for (const Type& t : std::vector<Type>{{"application/json", true},
                                         {"Application/JSON; charset=utf-8", true},
                                         {"application/problem+json", true},
                                         {"text/event-stream", false},
                                         {"text/event-stream; charset=utf-8", false},
                                         {"text/plain", false},
                                         {" \tapplication/json \t; charset=utf-8", true},
                                         {"APPLICATION/VND.API+JSON", true},
                                         {"application/jsonl", false},
                                         {"application/json-seq", false},
                                         {"application+json", false},
                                         {"text/json", false},
                                         {"", false}}) {
    EXPECT_EQ(is_json_answer({{"content-type", t.value}}), t.json) << t.value;
  }
  EXPECT_FALSE(is_json_answer({}));
  // The name is matched in any case, and the first Content-Type decides.
  EXPECT_TRUE(is_json_answer({{"X-Type", "text/plain"}, {"Content-Type", "application/json"}}));
  EXPECT_FALSE(is_json_answer({{"content-type", "text/plain"}, {"content-type", "application/json"}}));
}

// Once the body is read every item is at hand: after the one wait for the body, the rest come without waiting,
// in order, the error too.
TEST(WholeAnswerStream, ItemsAfterTheBodyAreAtHand) {
  StreamChunk first;
  first.delta = "a";
  StreamChunk last;
  last.delta = "b";
  last.finish_reason = "stop";
  std::vector<LlmResult<StreamChunk>> made{first, last,
                                           LlmResult<StreamChunk>(std::unexpect, TravikError::request("late"))};
  std::string seen_body;
  auto stream = whole_answer_stream(net::http::ByteStream::from_items({net::http::ChunkResult(std::string("{")),
                                                                       net::http::ChunkResult(std::string("}"))}),
                                    1024, [&](std::string_view body) {
                                      seen_body = body;
                                      return made;
                                    });
  auto read = testing::drain_in_bursts(std::move(stream));
  EXPECT_EQ(seen_body, "{}");
  std::vector<std::string> items;
  for (const auto& item : read.items) items.push_back(describe(item));
  EXPECT_EQ(items, (std::vector<std::string>{"chunk delta=a", "chunk delta=b finish=stop",
                                             "error: " + made[2].error().display()}));
  EXPECT_EQ(read.waits, 1u);
}

}  // namespace
}  // namespace travik::llm::providers
