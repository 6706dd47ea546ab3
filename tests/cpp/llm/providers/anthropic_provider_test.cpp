// AnthropicProvider's completions over the loopback mock: the request on the wire, reply records and their
// mapping, reader errors, cost and the status mapping. What every remote provider keeps is in
// provider_contract_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "llm/pricing/registry.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "support/anthropic_wire.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/run_task.h"

namespace travik::llm::providers {
namespace {

namespace wire = testing::anthropic_wire;
using testing::complete;
using testing::drain;
using testing::hello;
using testing::MockHttp;
using testing::open_stream;
using testing::ScopedEnv;
using testing::summary;

constexpr const char* kCanary = "sk-ant-canary-4f1d9b2e7a6c";
const std::string kMessages = "/v1/messages";
const std::string kHelloBody =
    R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-5-20250929",)"
    R"("stream":)";

std::shared_ptr<AnthropicProvider> provider_for(MockHttp& server, const char* key = kCanary) {
  auto provider = AnthropicProvider::create({.api_key = key, .model = std::nullopt, .base_url = server.url("/v1")});
  if (!provider) throw std::runtime_error(provider.error().display());
  return *provider;
}

TEST(AnthropicProvider, AnEmptyModelIsKept) {
  auto empty_model = AnthropicProvider::create({.api_key = "k", .model = "", .base_url = std::nullopt});
  ASSERT_TRUE(empty_model.has_value());
  EXPECT_EQ((*empty_model)->model_id(), "");
}

TEST(AnthropicProvider, RequestBytesAndHeaderLines) {
  MockHttp server;
  ScopedEnv scoped;
  scoped.set("ANTHROPIC_API_KEY", kCanary);
  auto provider = provider_for(server, "");  // the key from the environment
  for (bool stream : {false, true}) {
    server.reset();
    server.add_route(stream ? wire::message_stream(kMessages) : wire::message(kMessages));
    if (stream) {
      auto opened = open_stream(*provider);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      drain(std::move(*opened));
    } else {
      ASSERT_TRUE(complete(*provider).has_value());
    }
    auto seen = server.requests_to(kMessages);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["query"], "");
    const std::string body = kHelloBody + (stream ? "true}" : "false}");
    EXPECT_EQ(server.request_body(kMessages), body);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Accept", "*/*"},
        {"x-api-key", kCanary},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(body.size())},
    };
    EXPECT_EQ(server.request_headers(kMessages), headers) << stream;
  }
}

TEST(AnthropicProvider, RepliesBecomeResponses) {
  MockHttp server;
  auto provider = provider_for(server);
  const Json thinking1 = {{"type", "thinking"}, {"thinking", "Let me think. "}, {"signature", "s1"}};
  const Json thinking2 = {{"type", "thinking"}, {"thinking", "Done."}};
  const Json redacted = {{"type", "redacted_thinking"}, {"data", "EmwK"}};
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> content;
    std::vector<ToolCall> calls;
    std::optional<ReasoningTrace> reasoning;
    std::optional<std::string> finish;
  };
  const Case cases[] = {
      {"two texts joined as they are",
       {{"content", {wire::text("Hello"), wire::text(" world")}}},
       "Hello world",
       {},
       std::nullopt,
       "end_turn"},
      {"one empty text", {{"content", {wire::text("")}}}, "", {}, std::nullopt, "end_turn"},
      {"only tool calls",
       {{"content",
         {wire::tool_use("toolu_1", "get_weather", {{"city", "Paris"}}),
          wire::tool_use("toolu_2", "noop", Json::object())}},
        {"stop_reason", "tool_use"}},
       std::nullopt,
       {ToolCall{"toolu_1", "get_weather", BoxedJson(Json{{"city", "Paris"}})},
        ToolCall{"toolu_2", "noop", BoxedJson(Json::object())}},
       std::nullopt,
       "tool_use"},
      {"thinking keeps the last signature",
       {{"content", {thinking1, thinking2, wire::text("42")}}, {"stop_reason", "max_tokens"}},
       "42",
       {},
       ReasoningTrace{"Let me think. Done.", "s1", false, std::nullopt},
       "max_tokens"},
      {"only redacted thinking",
       {{"content", {redacted}}, {"stop_reason", nullptr}},
       std::nullopt,
       {},
       ReasoningTrace{"", std::nullopt, true, std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    server.reset();
    server.add_route(wire::message(kMessages, c.args));
    auto reply = complete(*provider);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
    EXPECT_EQ(reply->content, c.content) << c.name;
    EXPECT_EQ(reply->tool_calls, c.calls) << c.name;
    EXPECT_EQ(reply->reasoning, c.reasoning) << c.name;
    EXPECT_EQ(reply->finish_reason, c.finish) << c.name;
    EXPECT_EQ(reply->model, "claude-sonnet-4-5-20250929") << c.name;
    ASSERT_TRUE(reply->usage.has_value());
    EXPECT_EQ(reply->usage->prompt_tokens, 12u);
    EXPECT_EQ(reply->usage->completion_tokens, 6u);
    EXPECT_EQ(reply->usage->total_tokens, 18u);
    EXPECT_EQ(reply->timing, std::nullopt);
    EXPECT_TRUE(reply->citations.empty());
    EXPECT_TRUE(reply->metadata.get().is_null());
  }
}

TEST(AnthropicProvider, UnknownBlockKindsAreSkippedWithAWarning) {
  MockHttp server;
  auto provider = provider_for(server);
  server.add_route(
      wire::message(kMessages, {{"content",
                                 {wire::text("Sources say "),
                                  {{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"}},
                                  wire::text("yes.")}}}));
  testing::DiagCapture capture(diag::Level::warn);
  auto reply = complete(*provider);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->content, "Sources say yes.");
  EXPECT_EQ(capture.take(), (std::vector<std::string>{"WARN travik_llm::providers::anthropic: skipping Anthropic "
                                                      "content block of unknown type type=\"server_tool_use\""}));
}

TEST(AnthropicProvider, RepliesThatDoNotReadAreInvalidResponses) {
  MockHttp server;
  auto provider = provider_for(server);
  const char* prefix = "Completion: completion error: invalid response: serialization error: ";
  struct Case {
    const char* name;
    Json route;
    std::string error;
  };
  const Case cases[] = {
      {"usage without output_tokens",
       wire::json_reply(kMessages, {{"content", Json::array()}, {"model", "m"}, {"usage", {{"input_tokens", 1}}}}),
       "missing field `output_tokens` at line 1 column 52"},
      {"no model", wire::json_reply(kMessages, {{"content", Json::array()}}),
       "missing field `model` at line 1 column 14"},
      {"a known block missing its member",
       wire::json_reply(kMessages, {{"content", {{{"type", "text"}}}}, {"model", "m"}}),
       "missing field `text` at line 1 column 28"},
      {"trailing text",
       {{"path", kMessages}, {"status", 200}, {"body", R"({"content":[],"model":"m"} x)"}},
       "trailing characters at line 1 column 28"},
      {"not an object",
       {{"path", kMessages}, {"status", 200}, {"body", "[]"}},
       "invalid length 0, expected struct AnthropicResponse with 4 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    server.reset();
    server.add_route(c.route);
    auto reply = complete(*provider);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(summary(reply.error()), prefix + c.error) << c.name;
  }
}

TEST(AnthropicProvider, UsageCostAndSaturatingTotal) {
  pricing::register_pricing("travik-priced-claude", pricing::ModelPricing{3.0, 15.0, std::nullopt, std::nullopt});
  MockHttp server;
  auto provider = provider_for(server);
  server.add_route(wire::message(
      kMessages,
      {{"model", "travik-priced-claude"}, {"usage", {{"input_tokens", 1000}, {"output_tokens", 500}}}, {"times", 1}}));
  server.add_route(wire::message(kMessages, {{"model", "travik-priced-claude"}, {"usage", false}, {"times", 1}}));
  server.add_route(wire::message(
      kMessages, {{"model", "travik-unpriced-claude"},
                  {"usage", {{"input_tokens", std::numeric_limits<std::uint32_t>::max()}, {"output_tokens", 2}}}}));

  CompletionRequest request = hello();
  request.model = "travik-unpriced-claude";  // the model the service reports decides the price
  auto priced = complete(*provider, request);
  ASSERT_TRUE(priced.has_value()) << priced.error().display();
  EXPECT_EQ(priced->cost, 0.010499999999999999);

  auto without_usage = complete(*provider);
  ASSERT_TRUE(without_usage.has_value());
  EXPECT_EQ(without_usage->usage, std::nullopt);
  EXPECT_EQ(without_usage->cost, std::nullopt);

  auto huge = complete(*provider);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->cost, std::nullopt);
  EXPECT_EQ(huge->usage->total_tokens, std::numeric_limits<std::uint32_t>::max());  // not wrapped to 1
}

TEST(AnthropicProvider, StatusesBecomeErrors) {
  MockHttp server;
  auto provider = provider_for(server);
  const std::string endpoint = server.url(kMessages);
  struct Case {
    const char* name;
    Json route;
    std::string complete_error;
    std::string stream_error;
  };
  const Case cases[] = {
      {"401", wire::error(kMessages, {{"status", 401}}), "Auth: authentication failed: authentication failed",
       "Auth: authentication failed: authentication failed"},
      {"404 with invalid UTF-8",
       {{"path", kMessages}, {"status", 404}, {"body_b64", base64_encode("no model \xff here")}},
       "Completion: completion error: model not found: no model \xEF\xBF\xBD here",
       "Completion: completion error: model not found: streaming error"},
      {"429 with retry-after", wire::error(kMessages, {{"status", 429}, {"retry_after", "2"}}),
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000",
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000"},
      {"429 without", wire::error(kMessages, {{"status", 429}}), "RateLimit: rate limited | retry_after_ms=none",
       "RateLimit: rate limited | retry_after_ms=none"},
      {"529", wire::error(kMessages, {{"status", 529}}),
       "ProviderHttp: anthropic HTTP 529 at " + endpoint +
           ": Overloaded (request-id=req_011CSHoEeqs5C35K2UUqR7Fy) | anthropic 529 " + endpoint + " raw_body=kept",
       "ProviderHttp: anthropic HTTP 529 at " + endpoint +
           ":  (request-id=req_011CSHoEeqs5C35K2UUqR7Fy) | anthropic 529 " + endpoint + " raw_body=empty"},
  };
  for (const Case& c : cases) {
    server.reset();
    server.add_route(c.route);
    auto reply = complete(*provider);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(summary(reply.error()), c.complete_error) << c.name;
    auto stream = open_stream(*provider);
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(summary(stream.error()), c.stream_error) << c.name;
  }
}

}  // namespace
}  // namespace travik::llm::providers
