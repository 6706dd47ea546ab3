// OpenAiProvider over the loopback mock: the request on the wire, replies, the status mapping, cost,
// streams cut at awkward bytes, retries through the decorator, and a stream that does not parse. What every
// remote provider keeps is in provider_contract_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "llm/decorators/retry.h"
#include "llm/pricing/registry.h"
#include "llm/providers/openai/openai_provider.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"

namespace travik::llm::providers {
namespace {

namespace wire = testing::openai_wire;
using testing::complete;
using testing::drain;
using testing::hello;
using testing::kHelloMessages;
using testing::MockHttp;
using testing::open_stream;
using testing::run;
using testing::ScopedEnv;
using testing::summary;

// provider_for hands out this key unless a test passes another. The error and log tests search for
// its exact text, and the status cases expect [REDACTED] where a service's answer quoted it.
constexpr const char* kCanary = "sk-canary-4f1d9b2e7a6c";
// The path the mock routes answer on. The provider gets a base URL ending in "/v1" and adds
// "/chat/completions" itself, so the two must keep adding up to this.
const std::string kChat = "/v1/chat/completions";

// Builds a provider against the mock server. A failed create throws, since the ASSERT macros need
// a void function; gtest then reports the exception as a failure of the calling test.
std::shared_ptr<OpenAiProvider> provider_for(MockHttp& server, const char* key = kCanary) {
  auto provider = OpenAiProvider::create({.api_key = key, .model = std::nullopt, .base_url = server.url("/v1")});
  if (!provider) throw std::runtime_error(provider.error().display());
  return *provider;
}

TEST(OpenAiProvider, EmptyKeyOptionFallsBackToTheEnvironment) {
  MockHttp server;
  server.add_route(wire::chat_completion(kChat));
  ScopedEnv scoped;
  // Set before the provider is built and still in place during the request, so it does not matter
  // at which of the two the key is read.
  scoped.set("OPENAI_API_KEY", "sk-from-env");
  auto provider = provider_for(server, "");
  ASSERT_TRUE(complete(*provider).has_value());
  auto headers = server.request_headers(kChat);
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("authorization", "Bearer sk-from-env")),
            headers.end());
}

// One request to compare on the wire: edit changes a fresh hello() request, stream picks the call
// that sends it, and body is the exact text expected.
struct WireCase {
  const char* name;
  std::function<void(CompletionRequest&)> edit;
  bool stream;
  std::string body;
};

TEST(OpenAiProvider, RequestBytesAndHeaderLines) {
  MockHttp server;
  auto provider = provider_for(server);
  // The bodies are compared as text, so key order counts: the keys run alphabetically, with the
  // messages between "max_completion_tokens" and "model". Streaming adds "stream_options" to ask
  // for the token counts.
  const WireCase cases[] = {
      {"minimal", [](CompletionRequest&) {}, false,
       std::string("{") + kHelloMessages + R"(,"model":"gpt-4.1","stream":false})"},
      {"options and tools",
       [](CompletionRequest& r) {
         r.model = "gpt-x";
         // Goes out as "max_completion_tokens", not under this field's name.
         r.max_tokens = 256;
         // 0.7 has no exact float form. Widened to double it is written as 0.699999988079071, and
         // the expected body holds that number rather than 0.7.
         r.temperature = 0.7f;
         r.top_p = 1.0f;
         r.tools.push_back(ToolDefinition{"lookup", "Finds things", BoxedJson(Json{{"type", "object"}})});
       },
       false,
       std::string(R"({"max_completion_tokens":256,)") + kHelloMessages +
           R"(,"model":"gpt-x","stream":false,"temperature":0.699999988079071,)"
           R"("tools":[{"function":{"description":"Finds things","name":"lookup","parameters":{"type":"object"}},)"
           R"("type":"function"}],"top_p":1.0})"},
      {"stream", [](CompletionRequest&) {}, true,
       std::string("{") + kHelloMessages +
           R"(,"model":"gpt-4.1","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    // The cases share one server. Without the reset, requests from earlier cases would count
    // against the single one expected below.
    server.reset();
    server.add_route(c.stream ? wire::chat_stream(kChat) : wire::chat_completion(kChat));
    CompletionRequest request = hello();
    c.edit(request);
    if (c.stream) {
      auto stream = open_stream(*provider, request);
      ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().display();
      drain(std::move(*stream));
    } else {
      auto reply = complete(*provider, request);
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
    }
    auto seen = server.requests_to(kChat);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0]["method"], "POST") << c.name;
    EXPECT_EQ(seen[0]["query"], "") << c.name;
    EXPECT_EQ(server.request_body(kChat), c.body) << c.name;
    // Compared as an ordered list, so an extra, missing, reordered or differently spelled header
    // fails the case. Content-Length is the byte count of the expected body.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())}, {"Accept", "*/*"},
        {"authorization", std::string("Bearer ") + kCanary},    {"content-type", "application/json"},
        {"Content-Length", std::to_string(c.body.size())},
    };
    EXPECT_EQ(server.request_headers(kChat), headers) << c.name;
  }
}

TEST(OpenAiProvider, ReadsARealisticReply) {
  MockHttp server;
  // The model name and finish reason checked below are not among these settings; they come from
  // what the mock helper fills in.
  server.add_route(wire::chat_completion(
      kChat, {{"content", nullptr},
              {"tool_calls", {{{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}, {"id", "call_abc"}}}},
              {"usage", {{"prompt_tokens", 82}, {"completion_tokens", 17}, {"reasoning_tokens", 5}}}}));
  auto provider = provider_for(server);
  auto reply = complete(*provider);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->content, std::nullopt);
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls[0].id, "call_abc");
  EXPECT_EQ(reply->tool_calls[0].name, "get_weather");
  EXPECT_EQ(reply->tool_calls[0].arguments.get(), (Json{{"city", "Paris"}}));
  EXPECT_EQ(reply->model, "gpt-4o-mini-2024-07-18");
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  ASSERT_TRUE(reply->usage.has_value());
  EXPECT_EQ(reply->usage->prompt_tokens, 82u);
  EXPECT_EQ(reply->usage->completion_tokens, 17u);
  // The route sets no total: 82 + 17 = 99, and the 5 reasoning tokens are not added on top.
  EXPECT_EQ(reply->usage->total_tokens, 99u);
  EXPECT_EQ(reply->usage->reasoning_tokens, 5u);
  EXPECT_EQ(reply->timing, std::nullopt);
  EXPECT_TRUE(reply->metadata.get().is_null());
}

TEST(OpenAiProvider, CostFollowsTheModelTheServiceReported) {
  pricing::register_pricing("travik-priced-chat", pricing::ModelPricing{2.0, 8.0, std::nullopt, std::nullopt});
  MockHttp server;
  const Json priced = {{"model", "travik-priced-chat"},
                       {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 500}}}};
  // Three routes share one path. A "times" of 1 uses up the first two after one answer, so the
  // calls below meet them in this order: priced with usage, priced without usage, then the
  // unpriced model.
  server.add_route(wire::chat_completion(kChat, [&] {
    auto args = priced;
    args["times"] = 1;
    return args;
  }()));
  server.add_route(wire::chat_completion(kChat, {{"model", "travik-priced-chat"}, {"usage", false}, {"times", 1}}));
  server.add_route(wire::chat_completion(kChat, {{"model", "travik-unpriced-chat"}}));
  auto provider = provider_for(server);

  CompletionRequest request = hello();
  request.model = "travik-unpriced-chat";  // what was asked for does not decide the price
  auto priced_reply = complete(*provider, request);
  ASSERT_TRUE(priced_reply.has_value());
  ASSERT_TRUE(priced_reply->cost.has_value());
  // Prices are per million tokens: 1000 prompt tokens at 2.0 are 0.002, 500 completion tokens at
  // 8.0 are 0.004, together 0.006.
  EXPECT_DOUBLE_EQ(*priced_reply->cost, 0.006);

  // The model has a price but there are no counts to apply it to, so the cost is absent rather
  // than 0.
  auto without_usage = complete(*provider);
  ASSERT_TRUE(without_usage.has_value());
  EXPECT_EQ(without_usage->usage, std::nullopt);
  EXPECT_EQ(without_usage->cost, std::nullopt);

  // The first call reversed: the request names the priced model, the answer the unpriced one, and
  // no cost is given.
  request.model = "travik-priced-chat";
  auto unpriced = complete(*provider, request);
  ASSERT_TRUE(unpriced.has_value());
  EXPECT_EQ(unpriced->cost, std::nullopt);
}

// One failing route, with the summary expected from each way of calling. The two are kept apart
// because a refused stream can say less than a refused plain call.
struct StatusCase {
  const char* name;
  Json route;
  std::string complete_error;
  std::string stream_error;
};

TEST(OpenAiProvider, StatusesBecomeErrors) {
  MockHttp server;
  auto provider = provider_for(server);
  const std::string endpoint = server.url(kChat);
  const std::string http503 = "openai HTTP 503 at " + endpoint +
                              ": The engine is currently overloaded, please try again later. "
                              "(request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)";
  // When a stream is refused, the 404s that name a model shrink to "model not found", and the 500
  // and 503 lose the service's message and show raw_body=empty. The plain "Not Found" differs:
  // both calls quote it and point at the base URL. The invalid byte is sent as base64 and comes
  // back as U+FFFD, which is EF BF BD in UTF-8. A Retry-After of 2 seconds becomes 2000 ms.
  const StatusCase cases[] = {
      {"401", wire::error(kChat, {{"status", 401}}), "Auth: authentication failed: authentication failed",
       "Auth: authentication failed: authentication failed"},
      {"404 with invalid UTF-8",
       {{"path", kChat}, {"status", 404}, {"body_b64", base64_encode("no deployment \xff here")}},
       "Completion: completion error: model not found: no deployment \xEF\xBF\xBD here",
       "Completion: completion error: model not found: model not found"},
      {"404 naming no model: the URL",
       {{"path", kChat}, {"status", 404}, {"body", "Not Found"}},
       "Completion: completion error: model not found: " + endpoint +
           " answered 404 without naming a model: check the base URL (answer: Not Found)",
       "Completion: completion error: model not found: " + endpoint +
           " answered 404 without naming a model: check the base URL (answer: Not Found)"},
      {"404 naming the model, quoting the key",
       {{"path", kChat}, {"status", 404}, {"body", std::string("The model `m` does not exist for ") + kCanary}},
       "Completion: completion error: model not found: The model `m` does not exist for [REDACTED]",
       "Completion: completion error: model not found: model not found"},
      {"500 quoting the key", wire::error(kChat, {{"status", 500}, {"message", std::string("bad key ") + kCanary}}),
       "ProviderHttp: openai HTTP 500 at " + endpoint +
           ": bad key [REDACTED] (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c) | openai 500 " + endpoint +
           " raw_body=kept",
       "ProviderHttp: openai HTTP 500 at " + endpoint +
           ":  (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c) | openai 500 " + endpoint + " raw_body=empty"},
      {"429 with Retry-After", wire::error(kChat, {{"status", 429}, {"retry_after", "2"}}),
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000",
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000"},
      {"503", wire::error(kChat, {{"status", 503}}),
       "ProviderHttp: " + http503 + " | openai 503 " + endpoint + " raw_body=kept",
       "ProviderHttp: openai HTTP 503 at " + endpoint +
           ":  (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c) | openai 503 " + endpoint + " raw_body=empty"},
  };
  for (const auto& c : cases) {
    server.reset();
    // These routes have no "times" limit, so one route answers both the plain call and the stream.
    server.add_route(c.route);
    auto reply = complete(*provider);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(summary(reply.error()), c.complete_error) << c.name;
    auto stream = open_stream(*provider);
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(summary(stream.error()), c.stream_error) << c.name;
  }
}

TEST(OpenAiProvider, AStreamCutAtAwkwardBytes) {
  MockHttp server;
  // Cuts inside the two-byte "é", inside the CRLF that ends a line, and inside "[DONE]".
  server.add_route(wire::chat_stream(
      kChat,
      {{"pieces", {"Hel", "lo é"}}, {"line_end", "\r\n"}, {"cuts", {"é", "\r\n\r\ndata: {", "DONE]"}}, {"every", 7}}));
  auto provider = provider_for(server);
  auto stream = open_stream(*provider);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::vector<StreamChunk> chunks;
  for (auto& item : drain(std::move(*stream))) {
    ASSERT_TRUE(item.has_value()) << item.error().display();
    chunks.push_back(std::move(*item));
  }
  // The cuts must leave no trace: the two pieces arrive as two whole deltas, with both bytes of
  // "é" together.
  std::vector<StreamChunk> expected(5);
  expected[0].delta = "";
  expected[1].delta = "Hel";
  expected[2].delta = "lo é";
  expected[3].finish_reason = "stop";
  expected[4].finish_reason = "stop";  // [DONE], with the usage chunk's counts and their price
  expected[4].usage = TokenUsage{.prompt_tokens = 19, .completion_tokens = 10, .total_tokens = 29};
  // The price is looked up rather than written out, so a change in the price table does not break
  // this test.
  auto price = pricing::lookup_pricing("gpt-4o-mini-2024-07-18");
  ASSERT_TRUE(price.has_value());
  expected[4].cost = pricing::completion_cost(*price, 19, 10);
  // Whole chunks are compared, so the fields not set above must have kept their defaults.
  EXPECT_EQ(chunks, expected);
}

TEST(OpenAiProvider, DoneAloneIsOneStopChunk) {
  MockHttp server;
  server.add_route(wire::sse(kChat, {{"events", {wire::done()}}}));
  auto provider = provider_for(server);
  auto stream = open_stream(*provider);
  ASSERT_TRUE(stream.has_value());
  auto items = drain(std::move(*stream));
  // No event carried a finish reason or a text, yet [DONE] by itself gives a chunk with "stop" and
  // no delta.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_EQ(items[0]->finish_reason, "stop");
  EXPECT_EQ(items[0]->delta, std::nullopt);
}

TEST(OpenAiProvider, RetryDecoratorGetsPastARateLimit) {
  MockHttp server;
  // With a "times" of 1 the first request fails; the retry finds this route used up and gets the
  // answer registered next.
  server.add_route(wire::error(kChat, {{"status", 429}, {"retry_after", "2"}, {"times", 1}}));
  server.add_route(wire::chat_completion(kChat, {{"content", "after the pause"}}));
  retry::RetryConfig config;
  config.max_retries = 2;
  config.initial_delay_ms = 0;
  config.honor_retry_after = false;  // the zero delay, not the server's two seconds
  config.jitter = false;
  decorators::RetryCompletionModel retrying(provider_for(server), config);
  auto reply = complete(retrying);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->content, "after the pause");
  // The refused request and one retry. A good answer ends the retrying, so the second retry that
  // the config allows is not sent.
  EXPECT_EQ(server.requests_to(kChat).size(), 2u);
}

// A stream whose data does not parse fails without the key in its text or in the log.
TEST(OpenAiProvider, AStreamThatDoesNotParseNeverShowsTheKey) {
  MockHttp server;
  auto provider = provider_for(server);
  // Set up before the request so that its log lines are caught, and at trace level to include the
  // most detailed ones.
  testing::DiagCapture capture(diag::Level::trace);
  std::vector<std::string> texts;
  server.add_route(wire::sse(kChat, {{"events", {wire::data("{not json"), wire::done()}}, {"times", 1}}));
  // The bad data comes out as a failed item of an opened stream, not as a refusal to open it.
  for (auto& item : drain(std::move(*open_stream(*provider))))
    if (!item) texts.push_back(item.error().display());
  // One error in all, even with a [DONE] after the bad event. The count also makes sure the check
  // of the texts below has something to look at.
  EXPECT_EQ(texts.size(), 1u);
  for (const auto& line : capture.take()) EXPECT_FALSE(line.contains(kCanary)) << line;
  for (const auto& text : texts) EXPECT_FALSE(text.contains(kCanary)) << text;
}

}  // namespace
}  // namespace travik::llm::providers
