// OpenAiCompatProvider and the named presets against the OpenAI-wire mock server on 127.0.0.1.
#include "llm/providers/openai_compat/openai_compat_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/retry/retry_config.h"
#include "llm/completion.h"
#include "llm/pricing/registry.h"
#include "llm/providers/openai_compat/openai_compat_presets.h"
#include "llm/stream_chunk.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"
#include "base/json/fwd.h"

using json = travik::Json;
using namespace travik::llm;
using namespace travik::llm::providers;
using travik::testing::complete;
using travik::testing::DiagCapture;
using travik::testing::hello;
using travik::testing::MockHttp;
using travik::testing::open_stream;
using travik::testing::run;
using travik::testing::ScopedEnv;
namespace wire = travik::testing::openai_wire;

namespace {

// The provider appends "/chat/completions" to its base URL. The mock's base ends in "/v1", so this
// is the full path under which routes are added and requests are looked up.
constexpr const char* kChat = "/v1/chat/completions";
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the smallest working configuration; headers, query parameters and everything else not set
// here keep their defaults. "localai" and "llama-3-8b" come back in the expected error fields, log
// lines and request bodies further down, so changing either here breaks those tests.
OpenAiCompatConfig config_for(const MockHttp& server, AuthMethod auth = AuthMethod::bearer(),
                              std::string key = "sk-test") {
  OpenAiCompatConfig config;
  config.provider_name = "localai";
  config.base_url = server.url("/v1");
  config.api_key = std::move(key);
  config.default_model = "llama-3-8b";
  config.auth_method = std::move(auth);
  return config;
}

// The headers the provider chose, in wire order (the transport sends names in lower case); its own Host,
// Accept and Content-Length left out.
Pairs provider_headers(MockHttp& server, const std::string& path, int n = 0) {
  // `n` counts the requests the mock has recorded for this path, so 0 is the first one.
  Pairs out;
  for (auto& [name, value] : server.request_headers(path, n)) {
    // These names are matched with their capitals. A header the provider itself chose arrives in
    // lower case, so it would stay in the result even if it were called "accept".
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    out.emplace_back(name, value);
  }
  return out;
}

// Good chunks and errors are kept apart: an error adds to `errors` alone, so `finish_reasons` has
// one entry for each chunk that was read without failure.
struct Drained {
  std::string text;
  std::vector<std::optional<std::string>> finish_reasons;  // one per chunk
  std::vector<std::string> errors;
};

// Takes the stream by value so that the coroutine frame owns it across each suspension; callers
// move theirs in. The loop ends when next() yields an empty item, so a test that gets a result
// back also knows that the stream came to an end.
asio::awaitable<Drained> drain(CompletionStream stream) {
  Drained out;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      // An error is noted and reading goes on. That lets a test count the errors and see that the
      // stream finishes after one instead of repeating it.
      out.errors.push_back((*item).error().display());
      continue;
    }
    // A chunk may carry no text, as one that just gives the finish reason can. It adds nothing to
    // `text` but still gets its entry in `finish_reasons`.
    out.text += (*item)->delta.value_or("");
    out.finish_reasons.push_back((*item)->finish_reason);
  }
  co_return out;
}

// A developer's own proxy settings must not reroute loopback requests.
class OpenAiCompatProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_proxies(); }
  ScopedEnv env_;
  // Each test gets a new fixture and so a new mock, which is why request numbers start at 0 in
  // every test of this class.
  MockHttp server_;
};

}  // namespace

TEST(OpenAiCompatConfigFault, AuthMethodOfKind) {
  using Kind = AuthMethod::Kind;
  EXPECT_EQ(AuthMethod::of_kind(Kind::Bearer, "x"), AuthMethod::bearer());  // the name is for ApiKeyHeader only
  EXPECT_EQ(AuthMethod::of_kind(Kind::ApiKeyHeader, "x-key"), AuthMethod::api_key_header("x-key"));
  // A header-based method without a header name cannot be built, and the result is empty instead
  // of a method with an empty name. The other kinds need no name and accept an empty one.
  EXPECT_EQ(AuthMethod::of_kind(Kind::ApiKeyHeader, std::nullopt), std::nullopt);
  EXPECT_EQ(AuthMethod::of_kind(Kind::AzureApiKey, std::nullopt), AuthMethod::azure_api_key());
  EXPECT_EQ(AuthMethod::of_kind(Kind::KeyPrefix, std::nullopt), AuthMethod::key_prefix());
}

TEST(OpenAiCompatConfigFault, LocalServers) {
  // An empty `host` or `port` asks for the default: localhost, and the port that belongs to the
  // server kind.
  struct Case {
    LocalServer server;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* name;
    const char* base_url;
  };
  // Port 0 must stay distinct from an absent port. The third row expects ":0" in the URL, which a
  // plain test for a non-zero port would turn into 11434. The fourth row covers the top of the
  // 16-bit range.
  const Case cases[] = {
      {LocalServer::Ollama, std::nullopt, std::nullopt, "ollama", "http://localhost:11434/v1"},
      {LocalServer::LmStudio, std::nullopt, std::nullopt, "lm_studio", "http://localhost:1234/v1"},
      {LocalServer::Ollama, "gpu-box", 0, "ollama", "http://gpu-box:0/v1"},
      {LocalServer::LmStudio, "10.0.0.2", 65535, "lm_studio", "http://10.0.0.2:65535/v1"},
  };
  for (const Case& c : cases) {
    const OpenAiCompatConfig config = local_server_config(c.server, "m", c.host, c.port);
    EXPECT_EQ(config.provider_name, c.name);
    EXPECT_EQ(config.base_url, c.base_url);
    EXPECT_EQ(config.default_model, "m");
    // Local servers get an empty key together with the bearer method, so their requests still
    // carry an authorization header, with nothing after the prefix.
    EXPECT_EQ(config.api_key, "");
    EXPECT_EQ(config.auth_method, AuthMethod::bearer());
    EXPECT_TRUE(config.supports_model_listing);
  }
}

TEST(OpenAiCompatConfigFault, LocalServerHosts) {
  // The host is placed in front of ":port" in the URL, so an IPv6 address passes when brackets
  // keep its colons apart from the one before the port.
  for (const char* host : {"localhost", "gpu-box", "10.0.0.2", "[::1]", "my.host.example"}) {
    EXPECT_EQ(local_server_host_fault(host), std::nullopt) << host;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"", "host must be a host name or an IP address (IPv6 in brackets), got \"\""},
      {"::1", "host must be a host name or an IP address (IPv6 in brackets), got \"::1\""},
      {"a b", "host must be a host name or an IP address (IPv6 in brackets), got \"a b\""},
      {"h/x", "host must be a host name or an IP address (IPv6 in brackets), got \"h/x\""},
      {"h:80", "host must be a host name or an IP address (IPv6 in brackets), got \"h:80\""},
  };
  for (const auto& [host, text] : refused) EXPECT_EQ(local_server_host_fault(host), text) << host;
}

// A configuration taken from outside can be refused before anything is sent: texts name the header, never
// the key or a header's value.
TEST(OpenAiCompatConfigFault, HeaderPartsThatCannotTravel) {
  // `change` edits a configuration that passes as it stands, so a fault can come from that one
  // edit alone. An empty `fault` means the configuration must be accepted.
  struct Case {
    std::string name;
    std::function<void(OpenAiCompatConfig&)> change;
    std::optional<std::string> fault;
  };
  // The NUL case gives std::string an explicit length of 2, since the constructor without a length
  // would stop at the NUL and leave the valid key "k". The CR in a bad header name is expected as
  // a backslash and an r, which keeps the message on one line. In the last row the first header is
  // fine and the second is named, so the check goes on past the first entry.
  const std::vector<Case> cases = {
      {"plain", [](OpenAiCompatConfig&) {}, std::nullopt},
      {"empty key, tab and high bytes in values",
       [](OpenAiCompatConfig& c) {
         c.api_key = "";
         // A tab and bytes above 0x7F are allowed in values; "\xc3\xa9" is é in UTF-8. A check
         // that let through printable ASCII alone would refuse this row.
         c.extra_headers = {{"x-a", "t\tb\xc3\xa9"}};
       },
       std::nullopt},
      {"header name of another method is not used",
       [](OpenAiCompatConfig& c) { c.auth_method = AuthMethod::key_prefix(); }, std::nullopt},
      {"key with LF", [](OpenAiCompatConfig& c) { c.api_key = "k\nX: 1"; },
       "api_key must not contain CR, LF or NUL characters"},
      {"key with NUL", [](OpenAiCompatConfig& c) { c.api_key = std::string("k\0", 2); },
       "api_key must not contain CR, LF or NUL characters"},
      {"auth header not a token", [](OpenAiCompatConfig& c) { c.auth_method = AuthMethod::api_key_header("x key"); },
       "api_key_header \"x key\" is not a valid HTTP header name"},
      {"empty auth header", [](OpenAiCompatConfig& c) { c.auth_method = AuthMethod::api_key_header(""); },
       "api_key_header \"\" is not a valid HTTP header name"},
      {"extra name with CR", [](OpenAiCompatConfig& c) { c.extra_headers = {{"x-a\r", "v"}}; },
       "extra_headers name \"x-a\\r\" is not a valid HTTP header name"},
      {"extra value with CR", [](OpenAiCompatConfig& c) { c.extra_headers = {{"x-a", "v"}, {"x-b", "secret\r"}}; },
       "extra_headers value of \"x-b\" must not contain CR, LF or NUL characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each row keeps one row's edit from reaching the next.
    OpenAiCompatConfig config;
    config.api_key = "k";
    config.auth_method = AuthMethod::bearer();
    c.change(config);
    EXPECT_EQ(header_fault(config), c.fault);
  }
}

TEST_F(OpenAiCompatProviderTest, HeadersFollowTheAuthMethodThenTheExtrasInOrder) {
  struct Case {
    const char* name;
    AuthMethod auth;
    std::string key;
    Pairs extra_headers;
    Pairs query_params;
    Pairs expected_headers;
    std::string expected_query;
  };
  const Pairs json_type = {{"content-type", "application/json"}};
  // Puts the content type in front of a row's own headers, because the provider sends it first,
  // then the auth header, then the extras in the order they were configured.
  auto with = [&](Pairs rest) {
    Pairs all = json_type;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // An extra header does not replace the auth header of the same name: the first row expects two
  // authorization lines, the provider's own before the configured one. The last row shows the
  // query encoding, in which the space of "x y" becomes a plus sign and the pairs keep their
  // order.
  const std::vector<Case> cases = {
      {"bearer with extras and query",
       AuthMethod::bearer(),
       "sk-test",
       {{"X-Title", "demo"}, {"Authorization", "other"}},
       {{"api-version", "2024-06-01"}},
       with({{"authorization", "Bearer sk-test"}, {"x-title", "demo"}, {"authorization", "other"}}),
       "api-version=2024-06-01"},
      {"api key header",
       AuthMethod::api_key_header("X-Api-Key"),
       "sk-test",
       {},
       {},
       with({{"x-api-key", "sk-test"}}),
       ""},
      {"azure api key",
       AuthMethod::azure_api_key(),
       "sk-test",
       {{"X-Trace", "1"}},
       {},
       with({{"api-key", "sk-test"}, {"x-trace", "1"}}),
       ""},
      {"key prefix",
       AuthMethod::key_prefix(),
       "fw-123",
       {},
       {{"a", "1"}, {"b", "x y"}},
       with({{"authorization", "Key fw-123"}}),
       "a=1&b=x+y"},
  };
  // The same JSON route answers both kinds of call. The stream is opened but not read, so the form
  // of the reply does not matter to it; what counts is the request that was sent.
  server_.add_route(wire::chat_completion(kChat));
  for (std::size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    const Case& c = cases[case_idx];
    auto config = config_for(server_, c.auth, c.key);
    config.extra_headers = c.extra_headers;
    config.query_params = c.query_params;
    OpenAiCompatProvider provider(config);
    ASSERT_TRUE(complete(provider).has_value()) << c.name;
    auto stream = open_stream(provider);
    ASSERT_TRUE(stream.has_value()) << c.name;
    for (int call : {0, 1}) {
      // The mock is not reset between rows, so its request numbers run on. Each row sends two
      // requests, first the whole completion and then the stream: row 2 therefore owns numbers 4
      // and 5.
      const int n = static_cast<int>(case_idx) * 2 + call;
      EXPECT_EQ(provider_headers(server_, kChat, n), c.expected_headers) << c.name << ", call " << call;
      EXPECT_EQ(server_.requests_to(kChat)[n]["query"], c.expected_query) << c.name << ", call " << call;
    }
  }
}

TEST_F(OpenAiCompatProviderTest, AnEmptyKeyStillSendsTheBearerPrefix) {
  server_.add_route(wire::chat_completion(kChat));
  OpenAiCompatProvider provider(config_for(server_, AuthMethod::bearer(), ""));
  ASSERT_TRUE(complete(provider).has_value());
  auto headers = provider_headers(server_, kChat);
  // The size is asserted first because the next line indexes the second header. An empty key must
  // not make the provider drop the authorization line.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
}

TEST_F(OpenAiCompatProviderTest, BodyUsesMaxTokensAndTheStreamFlag) {
  server_.add_route(wire::chat_completion(kChat));
  OpenAiCompatProvider provider(config_for(server_));
  auto request = hello();
  request.max_tokens = 256;
  // 0.5 is exact in binary, so the float prints as 0.5 in the body. A value such as 0.7F could
  // show extra digits once widened to double, and the text comparison below would fail.
  request.temperature = 0.5F;
  ASSERT_TRUE(complete(provider, request).has_value());
  request.model = "mixtral-8x7b";
  // Clearing the limit must remove the member from the body, not send it as null.
  request.max_tokens.reset();
  ASSERT_TRUE(complete(provider, request).has_value());

  // Bodies are compared as text, so the order of the members counts too; they are expected in
  // alphabetical order. The first request names no model and gets the configured default.
  EXPECT_EQ(server_.request_body(kChat, 0),
            R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"llama-3-8b",)"
            R"("stream":false,"temperature":0.5})");
  EXPECT_EQ(server_.request_body(kChat, 1),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"mixtral-8x7b","stream":false,"temperature":0.5})");
  EXPECT_EQ(provider.model_id(), "llama-3-8b");  // whatever model a request names
}

TEST_F(OpenAiCompatProviderTest, StreamBodyDiffersOnlyInTheFlag) {
  server_.add_route(wire::chat_stream(kChat));
  OpenAiCompatProvider provider(config_for(server_));
  auto request = hello();
  request.max_tokens = 64;
  auto stream = open_stream(provider, request);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(server_.request_body(kChat),
            R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"llama-3-8b","stream":true})");
}

TEST_F(OpenAiCompatProviderTest, ARealisticReplyGivesReasoningCitationsUsageAndCost) {
  // Prices are per million tokens: 2.0 for the prompt and 6.0 for the completion. The registry is
  // reached without a handle, so the model name is one that the other tests here do not use.
  pricing::register_pricing("compat-test-llm-70b", {2.0, 6.0, std::nullopt, std::nullopt});
  // One entry for each shape a service may send: a bare string, an object with a URL and an
  // unknown member, an object without a URL, a number and null.
  json citations = json::array({"https://example.org/a",
                                {{"url", "https://example.org/b"}, {"title", "B"}, {"extra", 1}},
                                {{"title", "no url"}},
                                7,
                                nullptr});
  // The reply holds both reasoning keys, of which `reasoning_content` must win, and a tool call
  // whose arguments are not JSON.
  server_.add_route(wire::chat_completion(
      kChat, {{"content", "Paris."},
              {"model", "compat-test-llm-70b"},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"reasoning_tokens", 3}}},
              {"tool_calls", json::array({{{"name", "lookup"}, {"arguments", "{not json"}, {"id", "call_1"}}})},
              {"finish_reason", "tool_calls"},
              {"message_extra",
               {{"reasoning_content", "The capital is Paris."}, {"reasoning", "ignored"}, {"citations", citations}}}}));
  OpenAiCompatProvider provider(config_for(server_));
  auto response = complete(provider);
  ASSERT_TRUE(response.has_value()) << response.error().display();

  EXPECT_EQ(response->content, "Paris.");
  EXPECT_EQ(response->model, "compat-test-llm-70b");
  EXPECT_EQ(response->finish_reason, "tool_calls");
  ASSERT_TRUE(response->reasoning.has_value());
  EXPECT_EQ(*response->reasoning, (ReasoningTrace{"The capital is Paris.", std::nullopt, false, std::nullopt}));
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0].id, "call_1");
  // Arguments that cannot be parsed become null; the tool call is kept with its id, and the
  // completion as a whole still succeeds.
  EXPECT_TRUE(response->tool_calls[0].arguments.get().is_null());
  ASSERT_TRUE(response->usage.has_value());
  EXPECT_EQ(response->usage->prompt_tokens, 12u);
  EXPECT_EQ(response->usage->completion_tokens, 5u);
  // 17 is 12 + 5. The 3 reasoning tokens are reported separately and are not added on top.
  EXPECT_EQ(response->usage->total_tokens, 17u);
  EXPECT_EQ(response->usage->reasoning_tokens, 3u);
  ASSERT_TRUE(response->cost.has_value());
  // With 12 prompt and 5 completion tokens this is 0.000024 + 0.00003 = 0.000054. The comparison
  // allows a few units in the last place, so the order of the multiplications and divisions in the
  // provider does not matter.
  EXPECT_DOUBLE_EQ(*response->cost, 2.0 * 12 / 1000000 + 6.0 * 5 / 1000000);
  EXPECT_FALSE(response->timing.has_value());
  EXPECT_TRUE(response->metadata.get().is_null());

  // No entry is dropped, whatever its shape. An entry that is not an object has its text form as
  // the URL, so 7 gives "7" and null gives "null", while an object without a URL gets an empty
  // one. The last field keeps the entry as it arrived, which is how the unknown member "extra"
  // survives.
  const std::vector<Citation> expected = {
      {"https://example.org/a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, citations[0]},
      {"https://example.org/b", "B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, citations[1]},
      {"", "no url", std::nullopt, std::nullopt, std::nullopt, std::nullopt, citations[2]},
      {"7", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, citations[3]},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, citations[4]},
  };
  // Asserted, not just expected, because the loop indexes the received list by the length of the
  // expected one.
  ASSERT_EQ(response->citations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Citation& got = response->citations[i];
    EXPECT_EQ(got.url, expected[i].url) << i;
    EXPECT_EQ(got.title, expected[i].title) << i;
    EXPECT_EQ(got.metadata.get().dump(), expected[i].metadata.get().dump()) << i;
    // The whole citation is compared last. The lines before it compare single fields, so that a
    // failure names the field that differs, and this one covers the fields they leave out.
    EXPECT_EQ(got, expected[i]) << i;
  }
}

TEST_F(OpenAiCompatProviderTest, ReasoningIsReadFromEitherKey) {
  struct Case {
    const char* name;
    json message_extra;
    std::optional<std::string> expected;
  };
  // A null `reasoning_content` counts as absent and lets `reasoning` take over. An empty string
  // counts as present, so it gives a trace with empty text instead of no trace.
  const std::vector<Case> cases = {
      {"reasoning only", {{"reasoning", "step by step"}}, "step by step"},
      {"empty reasoning_content", {{"reasoning_content", ""}}, ""},
      {"null reasoning_content falls back", {{"reasoning_content", nullptr}, {"reasoning", "r"}}, "r"},
      {"neither", json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Drops the route of the previous row, which would otherwise still be there to answer this
    // row's call.
    server_.reset();
    server_.add_route(
        wire::chat_completion(kChat, {{"message_extra", c.message_extra}, {"model", "unpriced-local-model"}}));
    OpenAiCompatProvider provider(config_for(server_));
    auto response = complete(provider);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().display();
    // Flattening the trace to an optional text keeps "no trace" (empty optional) apart from "a
    // trace with empty text" (an optional holding "").
    std::optional<std::string> text;
    if (response->reasoning) text = response->reasoning->text;
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_TRUE(response->citations.empty()) << c.name;
    EXPECT_FALSE(response->cost.has_value()) << c.name;  // the mock's model has no price
  }
}

TEST_F(OpenAiCompatProviderTest, OnlyTheFirstChoiceCountsAndNoneIsAnError) {
  auto reply = [](json choices) {
    return json{{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", "llama-3-8b"}, {"choices", choices}};
  };
  auto choice = [](const char* text) {
    return json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}};
  };
  // The routes are used up in the order they were added: the first two serve one call each and the
  // third takes what follows. The three complete() calls below must keep this order.
  server_.add_route(wire::json_reply(kChat, reply(json::array({choice("first"), choice("second")})), {{"times", 1}}));
  server_.add_route(wire::json_reply(kChat, reply(json::array()), {{"times", 1}}));
  // The body breaks off into a bare word, so it is not JSON at all, unlike the empty array before
  // it, which is well formed but has nothing to return.
  server_.add_route({{"path", kChat}, {"body", "{\"choices\": oops"}});
  OpenAiCompatProvider provider(config_for(server_));

  auto two = complete(provider);
  ASSERT_TRUE(two.has_value()) << two.error().display();
  EXPECT_EQ(two->content, "first");
  // The reply has no usage member, and without token counts no cost can be worked out either.
  EXPECT_FALSE(two->usage.has_value());
  EXPECT_FALSE(two->cost.has_value());

  auto none = complete(provider);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "completion error: invalid response: empty choices array");

  auto unreadable = complete(provider);
  ASSERT_FALSE(unreadable.has_value());
  // The empty array has a fixed text to compare; for the unparsable body just the error's kind is
  // checked, which leaves the parser free in its wording.
  const auto* kind = unreadable.error().get_if<CompletionErrorKind>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->kind, CompletionErrorKind::Kind::InvalidResponse);
}

TEST_F(OpenAiCompatProviderTest, StatusesMapToErrorsForBothCalls) {
  const std::string not_found_body = R"({"error":{"message":"model `llama-9` not found","code":"model_not_found"}})";
  // The two calls need separate texts because they word a 404 differently: the whole completion
  // passes on the body, while the stream gives a fixed text.
  struct Case {
    const char* name;
    json route;
    std::string complete_text;
    std::string stream_text;
    std::optional<std::uint64_t> retry_after_ms;
  };
  // The 429 rows leave both texts empty, since a rate limit is checked by its delay alone.
  // Retry-After is in seconds and the error holds milliseconds, so "2" becomes 2000, and without
  // the header the delay stays empty.
  const std::vector<Case> cases = {
      {"401", wire::error(kChat, {{"status", 401}}), "authentication failed", "authentication failed", std::nullopt},
      {"404",
       {{"path", kChat}, {"status", 404}, {"body", not_found_body}},
       not_found_body,
       "model not found",
       std::nullopt},
      {"429 with Retry-After", wire::error(kChat, {{"status", 429}, {"retry_after", "2"}}), "", "", 2000},
      {"429 without", wire::error(kChat, {{"status", 429}}), "", "", std::nullopt},
  };
  // One provider serves every row: the mock's address stays the same through reset(), so the base
  // URL remains valid.
  OpenAiCompatProvider provider(config_for(server_));
  for (const Case& c : cases) {
    server_.reset();
    server_.add_route(c.route);
    auto whole = complete(provider);
    auto streamed = open_stream(provider);
    ASSERT_FALSE(whole.has_value()) << c.name;
    ASSERT_FALSE(streamed.has_value()) << c.name;
    for (const TravikError* error : {&whole.error(), &streamed.error()}) {
      // Comparing addresses tells which of the two errors the loop is at, so that a 404 is checked
      // against the text of the right call.
      const bool is_stream = error == &streamed.error();
      if (const auto* limit = error->get_if<TravikError::RateLimit>()) {
        EXPECT_EQ(limit->retry_after_ms, c.retry_after_ms) << c.name;
      } else if (const auto* auth = error->get_if<TravikError::Auth>()) {
        EXPECT_EQ(auth->message, c.complete_text) << c.name;
      } else if (const auto* completion = error->get_if<CompletionErrorKind>()) {
        EXPECT_EQ(completion->kind, CompletionErrorKind::Kind::ModelNotFound) << c.name;
        EXPECT_EQ(completion->text, is_stream ? c.stream_text : c.complete_text) << c.name;
      } else {
        ADD_FAILURE() << c.name << ": unexpected " << error->display();
      }
    }
  }
}

TEST_F(OpenAiCompatProviderTest, OtherStatusesNameTheConfiguredProviderAndEndpoint) {
  server_.add_route(
      wire::error(kChat, {{"status", 503}, {"headers", json::array({json::array({"x-request-id", "req_42"})})}}));
  OpenAiCompatProvider provider(config_for(server_));
  auto whole = complete(provider);
  auto streamed = open_stream(provider);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(streamed.has_value());
  // The whole completion builds its error from the reply's body as well as its head; the stream
  // builds it from status and headers alone. Both therefore know the request id, but just the
  // first has a detail and a raw body.
  const auto* from_body = whole.error().get_if<ProviderHttpError>();
  const auto* from_head = streamed.error().get_if<ProviderHttpError>();
  ASSERT_NE(from_body, nullptr);
  ASSERT_NE(from_head, nullptr);
  for (const auto* error : {from_body, from_head}) {
    EXPECT_EQ(error->provider, "localai");
    EXPECT_EQ(error->endpoint, server_.url("/v1/chat/completions"));
    EXPECT_EQ(error->status, 503);
    EXPECT_EQ(error->request_id, "req_42");
  }
  // The test passes no message to the route, so this is the mock's own text for a 503.
  EXPECT_EQ(from_body->detail, "The engine is currently overloaded, please try again later.");
  EXPECT_FALSE(from_head->detail.has_value());
  EXPECT_TRUE(from_head->raw_body.empty());
}

TEST_F(OpenAiCompatProviderTest, StreamCutAtAwkwardBytesGivesTheWholeText) {
  OpenAiCompatProvider provider(config_for(server_));
  // The first variant cuts around é, which is two bytes in UTF-8, inside the end marker and within
  // a blank line. Cutting at every byte splits each CR LF pair as well, and 7 gives pieces that do
  // not line up with the events. The decoder has to hold back unfinished bytes and lines until the
  // rest arrives.
  for (json cut : {json{{"cuts", {"é", "[DONE", "\r\n\r"}}}, json{{"every", 1}}, json{{"every", 7}}}) {
    server_.reset();
    json args = {{"pieces", {"Hel", "lo é", "!"}}, {"line_end", "\r\n"}};
    args.update(cut);
    server_.add_route(wire::chat_stream(kChat, args));
    auto stream = open_stream(provider);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto items = run(drain(std::move(*stream)));
    EXPECT_EQ(items.text, "Hello é!") << cut.dump();
    EXPECT_TRUE(items.errors.empty()) << cut.dump();
    ASSERT_FALSE(items.finish_reasons.empty()) << cut.dump();
    // The last chunk must carry the finish reason, so nothing may follow it, and the end marker
    // must not show up as a chunk of its own.
    EXPECT_EQ(items.finish_reasons.back(), "stop") << cut.dump();
  }
}

TEST_F(OpenAiCompatProviderTest, AStreamCutOffMidwayEndsWithTheTransportError) {
  server_.add_route(wire::chat_stream(kChat, {{"pieces", {"par", "tial"}}, {"complete", false}, {"abort", true}}));
  OpenAiCompatProvider provider(config_for(server_));
  auto stream = open_stream(provider);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto items = run(drain(std::move(*stream)));
  EXPECT_EQ(items.text, "partial");
  // Text received before the break is kept, and the failure comes through as one error item. Since
  // drain() returned, the stream also ended after it.
  EXPECT_EQ(items.errors.size(), 1u);
}

TEST_F(OpenAiCompatProviderTest, ARetryConfiguredCopySharesTheClient) {
  OpenAiCompatProvider provider(config_for(server_));
  // with_retry_config() leaves its source untouched and returns a second provider. No route is
  // added because the test sends nothing; it compares the two objects.
  auto copy = provider.with_retry_config(travik::retry::RetryConfig{5, 10, 100, false, false});
  EXPECT_EQ(provider.retry_config(), nullptr);
  ASSERT_NE(copy.retry_config(), nullptr);
  EXPECT_EQ(copy.retry_config()->max_retries, 5u);
  EXPECT_EQ(copy.http_client(), provider.http_client());
  EXPECT_EQ(copy.config(), provider.config());
}

TEST_F(OpenAiCompatProviderTest, EventsCarryTheProviderNameAndTheRequestedModel) {
  // The first route serves one call, so the stream opened afterwards falls through to the second.
  server_.add_route(wire::chat_completion(kChat, {{"times", 1}}));
  server_.add_route(wire::chat_stream(kChat));
  OpenAiCompatProvider provider(config_for(server_));
  DiagCapture capture(travik::diag::Level::debug);
  auto request = hello();
  request.model = "qwen2-7b";
  ASSERT_TRUE(complete(provider, request).has_value());
  ASSERT_TRUE(open_stream(provider).has_value());
  std::vector<std::string> ours;
  // The capture also receives lines from other parts of the library, so those without this
  // provider's target are skipped.
  for (auto& line : capture.take())
    if (line.find("travik_llm::providers::openai_compat:") != std::string::npos) ours.push_back(line);
  // Whole lines are compared, so an added or renamed field shows up here. The first call names its
  // model and the second names none, which is why the second line has the configured default.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      R"(DEBUG travik_llm::providers::openai_compat: OpenAI-compat completion request )"
                      R"(provider="localai" model="qwen2-7b")",
                      R"(DEBUG travik_llm::providers::openai_compat: OpenAI-compat streaming request )"
                      R"(provider="localai" model="llama-3-8b")",
                  }));
}

TEST_F(OpenAiCompatProviderTest, APresetTakesItsRowAndABaseUrl) {
  server_.add_route(wire::chat_completion("/openai/v1/chat/completions"));
  // The empty second option leaves the model to the preset, while the third replaces the preset's
  // base URL with the mock's. The path after the host is kept, so requests go to
  // "/openai/v1/chat/completions".
  auto groq = GroqProvider::create({"gsk-test", std::nullopt, server_.url("/openai/v1")});
  ASSERT_TRUE(groq.has_value()) << groq.error().display();
  EXPECT_EQ(groq->model_id(), "llama-3.3-70b-versatile");
  EXPECT_EQ(groq->http_client(), groq->inner().http_client());

  DiagCapture capture(travik::diag::Level::debug);
  auto response = complete(*groq);
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(provider_headers(server_, "/openai/v1/chat/completions"),
            (Pairs{{"content-type", "application/json"}, {"authorization", "Bearer gsk-test"}}));
  EXPECT_EQ(server_.request_body("/openai/v1/chat/completions"),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"llama-3.3-70b-versatile","stream":false})");
  bool named = false;
  // One line with the preset's name is enough; the capture may hold others that do not mention the
  // provider.
  for (auto& line : capture.take()) named |= line.find(R"(provider="groq")") != std::string::npos;
  EXPECT_TRUE(named);

  server_.reset();
  server_.add_route(wire::error("/openai/v1/chat/completions", {{"status", 500}}));
  auto failed = complete(*groq);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().get_if<ProviderHttpError>(), nullptr);
  EXPECT_EQ(failed.error().get_if<ProviderHttpError>()->provider, "groq");

  auto retried = groq->with_retry_config(travik::retry::RetryConfig{});
  EXPECT_EQ(groq->retry_config(), nullptr);
  ASSERT_NE(retried.retry_config(), nullptr);
  EXPECT_EQ(*retried.retry_config(), travik::retry::RetryConfig{});
  // The retry setting is held by the outer provider and is not handed down to the inner one,
  // though both still use the same HTTP client.
  EXPECT_EQ(retried.inner().retry_config(), nullptr);
  EXPECT_EQ(retried.http_client(), groq->http_client());
}

TEST_F(OpenAiCompatProviderTest, BedrockTakesItsKeyFromTheAwsVariable) {
  server_.add_route(wire::chat_stream(kChat));
  ScopedEnv env;
  env.set("AWS_ACCESS_KEY_ID", "AKIA-test");
  // No key is passed here, so the provider reads the variable set above. The value goes out as an
  // ordinary bearer token, as the header check at the end shows.
  auto bedrock = BedrockProvider::create({"us-east-1", std::nullopt, "claude-sonnet", server_.url("/v1")});
  ASSERT_TRUE(bedrock.has_value()) << bedrock.error().display();
  EXPECT_EQ(bedrock->model_id(), "claude-sonnet");
  auto stream = open_stream(*bedrock);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(run(drain(std::move(*stream))).text, "Hello!");
  EXPECT_EQ(provider_headers(server_, kChat),
            (Pairs{{"content-type", "application/json"}, {"authorization", "Bearer AKIA-test"}}));
}

TEST_F(OpenAiCompatProviderTest, TheKeyNeverShowsInLogsOrErrors) {
  const std::string canary = "sk-canary-5b1f9e7d3c";
  // Services that refuse a key often quote it back.
  const std::string echo = "Incorrect API key provided: " + canary + ".";
  // The calls below use up these routes strictly in order: one completion, one stream, a
  // completion and a stream for the 400, one completion for the 404, and the last completion for
  // the 401. Adding or moving a call shifts every later one to another route.
  server_.add_route(wire::chat_completion(kChat, {{"times", 1}}));
  server_.add_route(wire::chat_stream(kChat, {{"times", 1}, {"every", 5}}));
  server_.add_route(wire::error(kChat, {{"status", 400}, {"message", echo}, {"times", 2}}));
  server_.add_route({{"path", kChat}, {"status", 404}, {"body", echo}, {"times", 1}});
  server_.add_route(wire::error(kChat, {{"status", 401}, {"message", echo}}));

  // Capturing starts before the provider is built, so anything its construction logs is searched
  // too.
  DiagCapture capture(travik::diag::Level::trace);
  OpenAiCompatProvider provider(config_for(server_, AuthMethod::bearer(), canary));
  std::vector<std::string> texts;
  ASSERT_TRUE(complete(provider).has_value());
  auto stream = open_stream(provider);
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(run(drain(std::move(*stream))).errors.empty());
  auto bad_request = complete(provider);
  ASSERT_FALSE(bad_request.has_value());
  const auto* http_error = bad_request.error().get_if<ProviderHttpError>();
  ASSERT_NE(http_error, nullptr);
  // The raw body and the detail are collected besides the display text, because a caller can read
  // and log these fields directly.
  texts.push_back(http_error->raw_body);
  texts.push_back(http_error->detail.value_or(""));
  // Just the key is replaced; the words around it stay, so the service's explanation remains
  // readable.
  EXPECT_EQ(http_error->detail, "Incorrect API key provided: [REDACTED].");
  auto bad_stream = open_stream(provider);
  ASSERT_FALSE(bad_stream.has_value());
  auto not_found = complete(provider);
  ASSERT_FALSE(not_found.has_value());
  // The body names no model, so the text names the URL too.
  EXPECT_EQ(not_found.error().get_if<CompletionErrorKind>()->text,
            server_.url(kChat) +
                " answered 404 without naming a model: check the base URL (answer: Incorrect API key provided: "
                "[REDACTED].)");
  auto refused = complete(provider);
  ASSERT_FALSE(refused.has_value());
  for (const auto* error : {&bad_request.error(), &bad_stream.error(), &not_found.error(), &refused.error()})
    texts.push_back(error->display());

  auto lines = capture.take();
  // An empty capture would let the search below pass without having looked at a single log line.
  EXPECT_FALSE(lines.empty());
  texts.insert(texts.end(), lines.begin(), lines.end());
  for (const auto& text : texts) EXPECT_EQ(text.find(canary), std::string::npos) << text;
  // The key did travel, as the auth header.
  EXPECT_EQ(provider_headers(server_, kChat)[1].second, "Bearer " + canary);
}

TEST_F(OpenAiCompatProviderTest, AKeyThatCannotTravelFailsWithoutShowingIt) {
  const std::string canary = "sk-canary-\n-injected: 1";
  DiagCapture capture(travik::diag::Level::trace);
  // Building the provider does not report the bad key; the error comes from each call.
  OpenAiCompatProvider provider(config_for(server_, AuthMethod::bearer(), canary));
  auto whole = complete(provider);
  auto streamed = open_stream(provider);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(streamed.has_value());
  std::vector<std::string> texts = capture.take();
  for (const auto* error : {&whole.error(), &streamed.error()}) {
    EXPECT_EQ(error->kind(), TravikError::Kind::Request);
    texts.push_back(error->display());
  }
  // The search uses the part before the line feed. A log or error text could show the line feed in
  // escaped form, and then a search for the whole key would miss it.
  for (const auto& text : texts) EXPECT_EQ(text.find("sk-canary"), std::string::npos) << text;
  EXPECT_TRUE(server_.requests_to(kChat).empty());  // nothing was sent
}
