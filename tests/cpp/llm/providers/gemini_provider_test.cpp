// GeminiProvider over the loopback mock: construction, the request on the wire (URL, headers, body bytes),
// replies with thinking, calls and grounding, cost and the status mapping of both calls. What every remote
// provider keeps is in provider_contract_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/gemini_wire.h"
#include "support/shared_mock_server.h"

namespace travik::llm::providers {
namespace {

namespace gemini_wire = testing::gemini_wire;
using testing::complete;
using testing::drain;
using testing::hello;
using testing::open_stream;
using testing::ScopedEnv;
using testing::summary;

// This is the key the fixture uses unless told otherwise. The wire test expects this same text in
// the x-goog-api-key header.
constexpr const char* kGeminiCanary = "AIza-canary-7c3e9a1f5b";
// The paths join the "/v1beta" of the fixture's base URL with the model and the method after a
// colon. They carry no query: the mock reports it apart from the path, so the stream's "alt=sse"
// is checked separately.
const std::string kGenerate = "/v1beta/models/gemini-2.5-flash:generateContent";
const std::string kStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
// The whole body expected for the one-message request, 54 bytes long. The expected Content-Length
// is computed from it, so a change here changes both checks.
constexpr const char* kGeminiHelloBody = R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})";

class GeminiProviderTest : public testing::SharedMockServer {
 protected:
  // Each call creates a new provider that points at the mock, with no model of its own. A failed
  // creation throws, so the tests can use the result directly. In complete(*provider()) the
  // temporary pointer lives until that whole expression ends.
  std::shared_ptr<GeminiProvider> provider(const char* key = kGeminiCanary) {
    auto made = GeminiProvider::create({.api_key = key, .model = std::nullopt, .base_url = server().url("/v1beta")});
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  // The reply of one completion against `reply` as the 200 body.
  CompletionResponse reply_of(const Json& answer) {
    // The reset comes first because a test may call this several times with different answers for
    // the same path.
    server().reset();
    server().add_route(gemini_wire::json_reply(kGenerate, answer));
    auto reply = complete(*provider());
    if (!reply) throw std::runtime_error(reply.error().display());
    return std::move(*reply);
  }
};

// With no base URL given, the provider uses the public Gemini endpoint, version segment included.
// Only the text of the URL is built, so nothing is sent.
TEST(GeminiProvider, DefaultGenerateUrl) {
  auto provider = GeminiProvider::create({.api_key = "k", .model = std::nullopt, .base_url = std::nullopt});
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->generate_url("gemini-2.5-flash"),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent");
}

TEST(GeminiProvider, OptionsUsedAsGiven) {
  auto provider = GeminiProvider::create({.api_key = "k", .model = "", .base_url = "http://h/v1beta/"});
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->model_id(), "");
  EXPECT_EQ((*provider)->stream_url("m"), "http://h/v1beta//models/m:streamGenerateContent?alt=sse");
}

TEST(GeminiProvider, ApplyHeadersKeyFirstNoQuery) {
  auto provider = GeminiProvider::create({.api_key = "k1", .model = std::nullopt, .base_url = std::nullopt});
  // The body names "b" before "a", yet it is written as {"a":2,"b":1}, since the JSON object sorts
  // its keys. The URL must come back unchanged with an empty query, which shows that the key
  // travels in a header alone.
  auto request = (*provider)->apply_headers("http://h/x", Json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, net::http::HttpMethod::POST);
  EXPECT_EQ(request->url, "http://h/x");
  const net::http::HeaderPairs headers = {{"x-goog-api-key", "k1"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(request->headers, headers);
  EXPECT_TRUE(request->query.empty());
  EXPECT_EQ(request->body, R"({"a":2,"b":1})");
}

// Both calls must send the same body and headers; just the path and the query tell them apart.
TEST_F(GeminiProviderTest, RequestOnTheWire) {
  for (bool streaming : {false, true}) {
    server().reset();
    const std::string path = streaming ? kStream : kGenerate;
    server().add_route(streaming ? gemini_wire::stream(path) : gemini_wire::generate_content(path));
    if (streaming) {
      auto stream = open_stream(*provider());
      ASSERT_TRUE(stream.has_value()) << stream.error().display();
      // The temporary pointer from provider() is already gone here, so the stream has to be
      // readable without the caller keeping the provider.
      drain(std::move(*stream));
    } else {
      ASSERT_TRUE(complete(*provider()).has_value());
    }
    auto seen = server().requests_to(path);
    // Exactly one request may arrive, so a hidden second attempt would fail the test.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["query"], streaming ? "alt=sse" : "");
    EXPECT_EQ(server().request_body(path), kGeminiHelloBody);
    // The whole list is compared, in order and with its spelling. The content type arrives in
    // lower case although apply_headers names it "Content-Type". The host includes the port, which
    // is read from the running server.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(server().port())},
        {"Accept", "*/*"},
        {"x-goog-api-key", kGeminiCanary},
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(std::string(kGeminiHelloBody).size())},
    };
    EXPECT_EQ(server().request_headers(path), headers) << (streaming ? "stream" : "complete");
  }
}

TEST_F(GeminiProviderTest, RequestModelPicksTheEndpoint) {
  // Only the route of the other model is served. A request that ignored its own model would find
  // no route and fail.
  server().add_route(gemini_wire::generate_content("/v1beta/models/gemini-2.5-pro:generateContent"));
  CompletionRequest request = hello();
  request.model = "gemini-2.5-pro";
  ASSERT_TRUE(complete(*provider(), request).has_value());
}

// A model id is one path segment: "/", "?", "#" and ":" cannot reach another path or the query of a request
// that carries the key.
TEST_F(GeminiProviderTest, ModelIdIsOnePathSegment) {
  // This is the id "../../evil?alt=json#x" after encoding: "/" becomes %2F, "?" becomes %3F, "="
  // becomes %3D and "#" becomes %23, while the dots stay as they are.
  const std::string encoded = "/v1beta/models/..%2F..%2Fevil%3Falt%3Djson%23x:generateContent";
  server().add_route(gemini_wire::generate_content(encoded));
  CompletionRequest request = hello();
  request.model = "../../evil?alt=json#x";
  auto reply = complete(*provider(), request);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // All requests are fetched here, not just those to the expected path, so one that strayed to
  // another path would be seen as well.
  auto seen = server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], encoded);
  EXPECT_EQ(seen[0]["query"], "");

  server().reset();
  const std::string stream_path = "/v1beta/models/a%2Fb:streamGenerateContent";
  server().add_route(gemini_wire::stream(stream_path));
  // The stream adds its own query after the encoded id. For "a/b" the path holds a%2Fb, and
  // "alt=sse" still arrives as the query.
  request.model = "a/b";
  auto stream = open_stream(*provider(), request);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  drain(std::move(*stream));
  EXPECT_EQ(server().requests_to(stream_path).at(0)["query"], "alt=sse");
}

TEST_F(GeminiProviderTest, ReadsARealisticReply) {
  server().add_route(gemini_wire::generate_content(kGenerate));
  auto reply = complete(*provider());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->content, "Hello! How can I help you today?");
  EXPECT_EQ(reply->model, "gemini-2.5-flash");
  EXPECT_EQ(reply->finish_reason, "STOP");
  EXPECT_EQ(reply->usage, (TokenUsage{.prompt_tokens = 12, .completion_tokens = 8, .total_tokens = 20}));
  ASSERT_TRUE(reply->cost.has_value());
  // The 12 prompt tokens cost 0.15 per million and the 8 completion tokens 0.60 per million:
  // 0.0000018 + 0.0000048 = 0.0000066. The comparison allows for rounding in the last digits.
  EXPECT_DOUBLE_EQ(*reply->cost, 12 * 0.15 / 1000000.0 + 8 * 0.60 / 1000000.0);
  EXPECT_FALSE(reply->timing.has_value());
  EXPECT_TRUE(reply->metadata.is_null());
  EXPECT_TRUE(reply->tool_calls.empty());
  EXPECT_FALSE(reply->reasoning.has_value());
}

TEST_F(GeminiProviderTest, PartsSplitIntoAnswerReasoningAndCalls) {
  // Thought texts are joined by a line feed and the last thought signature, "sig2", wins. Answer
  // texts are joined with nothing between them, and a signature on an answer part is dropped.
  const Json parts = {{{"text", "Let me think."}, {"thought", true}, {"thoughtSignature", "sig1"}},
                      {{"text", "More."}, {"thought", true}, {"thoughtSignature", "sig2"}},
                      {{"text", "It is "}, {"thoughtSignature", "ignored"}},
                      {{"text", "sunny."}},
                      gemini_wire::call_part("get_weather", {{"city", "Paris"}}),
                      {{"functionCall", {{"name", "noop"}}}},
                      {{"functionCall", {{"name", "nil"}, {"args", nullptr}}}}};
  // The second candidate is there to be ignored: its text "second" must not show up in the
  // content.
  auto reply = reply_of(
      gemini_wire::answer({gemini_wire::candidate(parts), gemini_wire::candidate({gemini_wire::text_part("second")})}));
  EXPECT_EQ(reply.content, "It is sunny.");
  EXPECT_EQ(reply.reasoning, (ReasoningTrace{.text = "Let me think.\nMore.", .signature = "sig2"}));
  // The ids come from a call's position among all the parts, counted from 0, not from the number
  // of calls. Four text parts come first, so the first call is gemini_call_4. Missing and null
  // arguments both give null.
  const std::vector<ToolCall> calls = {{"gemini_call_4", "get_weather", Json{{"city", "Paris"}}},
                                       {"gemini_call_5", "noop", Json(nullptr)},
                                       {"gemini_call_6", "nil", Json(nullptr)}};
  EXPECT_EQ(reply.tool_calls, calls);
  EXPECT_EQ(reply.model, "gemini");  // no modelVersion
  // The answer carries no token counts, and without them no cost is worked out.
  EXPECT_FALSE(reply.usage.has_value());
  EXPECT_FALSE(reply.cost.has_value());
}

TEST_F(GeminiProviderTest, EdgesOfTheCandidate) {
  // A part with empty text gives an empty content that is present, unlike the candidate without
  // any content below, whose content is absent.
  auto empty_text = reply_of(gemini_wire::answer({gemini_wire::candidate({gemini_wire::text_part("")})}));
  EXPECT_EQ(empty_text.content, "");
  // A thought that has a signature but no text does not make a reasoning trace.
  auto signature_only = reply_of(gemini_wire::answer(
      {gemini_wire::candidate({{{"thought", true}, {"thoughtSignature", "s"}}, gemini_wire::text_part("a")})}));
  EXPECT_FALSE(signature_only.reasoning.has_value());
  auto no_content = reply_of(Json{{"candidates", {{{"finishReason", "SAFETY"}}}},
                                  {"usageMetadata", {{"totalTokenCount", 9}}},
                                  {"modelVersion", "gemini-2.5-flash"}});
  EXPECT_FALSE(no_content.content.has_value());
  EXPECT_EQ(no_content.finish_reason, "SAFETY");
  EXPECT_EQ(no_content.usage, (TokenUsage{.total_tokens = 9}));  // no counter derived from another
  // The cost is present but zero: the total of 9 is not priced, and the prompt and completion
  // counts that would be are missing.
  EXPECT_EQ(no_content.cost, 0.0);
}

TEST_F(GeminiProviderTest, GroundingBecomesCitations) {
  Json candidate = gemini_wire::candidate({gemini_wire::text_part("Paris.")});
  // Of the three chunks only the two with a "web" member become citations. They share one address
  // and both are kept, in order. The title is optional, and the search queries are copied into the
  // metadata of each citation.
  candidate["groundingMetadata"] = {{"webSearchQueries", {"q1", "q2"}},
                                    {"groundingChunks",
                                     {{{"web", {{"uri", "https://a.example"}, {"title", "A"}}}},
                                      {{"retrievedContext", {{"uri", "gs://x"}}}},
                                      {{"web", {{"uri", "https://a.example"}}}}}}};
  auto reply = reply_of(gemini_wire::answer({candidate}));
  const Json metadata = {{"web_search_queries", {"q1", "q2"}}};
  const std::vector<Citation> citations = {
      {.url = "https://a.example", .title = "A", .metadata = metadata},
      {.url = "https://a.example", .metadata = metadata},
  };
  EXPECT_EQ(reply.citations, citations);
}

struct StatusCase {
  const char* name;
  Json route;
  // Both texts are the output of summary(): the kind of error and its message, then, after " | ",
  // the details kept with it. For a rate limit, a Retry-After of 2 seconds becomes 2000ms.
  std::string complete_error;
  std::string stream_error;  // empty: the route does not serve the stream
};

TEST_F(GeminiProviderTest, StatusesBecomeErrors) {
  // The 500 messages quote the full URL of the call, and the mock's port is part of it, so these
  // texts are built while the test runs. The stream's URL includes its query.
  const std::string endpoint = server().url(kGenerate);
  const std::string stream_endpoint = server().url(kStream) + "?alt=sse";
  const std::string auth = "Auth: authentication failed: authentication failed";
  // Where the two calls differ, it is over the service's text: complete() puts the 404 body and
  // the 500 message into its error, while the stream gives a fixed text or none and marks the raw
  // body as empty. A 200 whose body holds no usable candidate is also an error.
  const StatusCase cases[] = {
      {"401", gemini_wire::error(kGenerate, {{"status", 401}}), auth, auth},
      {"403", gemini_wire::error(kGenerate, {{"status", 403}}), auth, auth},
      {"404 with the service's text", gemini_wire::error(kGenerate, {{"status", 404}, {"message", "no such model"}}),
       "Completion: completion error: model not found: {\n  \"error\": {\n    \"code\": 404,\n    \"message\": \"no "
       "such model\",\n    \"status\": \"NOT_FOUND\"\n  }\n}\n",
       "Completion: completion error: model not found: model not found"},
      {"429 with Retry-After", gemini_wire::error(kGenerate, {{"status", 429}, {"retry_after", "2"}}),
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000",
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000"},
      {"500", gemini_wire::error(kGenerate, {{"status", 500}}),
       "ProviderHttp: gemini HTTP 500 at " + endpoint + ": An internal error has occurred. | gemini 500 " + endpoint +
           " raw_body=kept",
       "ProviderHttp: gemini HTTP 500 at " + stream_endpoint + ":  | gemini 500 " + stream_endpoint +
           " raw_body=empty"},
      {"200 {}", gemini_wire::json_reply(kGenerate, Json::object()),
       "Completion: completion error: invalid response: no candidates in response", ""},
      {"200 empty candidates", gemini_wire::json_reply(kGenerate, Json{{"candidates", Json::array()}}),
       "Completion: completion error: invalid response: empty candidates array", ""},
      {"200 not JSON",
       {{"path", kGenerate}, {"body", "<html>"}},
       "Completion: completion error: invalid response: serialization error: expected value at line 1 column 1",
       ""},
  };
  for (const auto& c : cases) {
    server().reset();
    server().add_route(c.route);
    auto reply = complete(*provider());
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(summary(reply.error()), c.complete_error) << c.name;
    if (c.stream_error.empty()) continue;
    // The stream gets a copy of the same route under its own path, so both calls meet the same
    // status, message and Retry-After.
    Json stream_route = c.route;
    stream_route["path"] = kStream;
    server().add_route(stream_route);
    auto stream = open_stream(*provider());
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(summary(stream.error()), c.stream_error) << c.name;
  }
}

}  // namespace
}  // namespace travik::llm::providers
