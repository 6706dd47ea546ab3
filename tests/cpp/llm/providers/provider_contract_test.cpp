// What every remote chat provider keeps, checked once per provider over the loopback mock: defaults, the
// missing key, a retry-config copy sharing the client, debug events that name the model while the key never
// shows, and a stream that ends as a success only when the answer ended. One traits struct per provider says how to
// build it, where it is served and in which wire format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/retry/retry_config.h"
#include "llm/providers/anthropic/anthropic_provider.h"
#include "llm/providers/azure/azure_provider.h"
#include "llm/providers/gemini/gemini_provider.h"
#include "llm/providers/openai/openai_provider.h"
#include "support/anthropic_wire.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/gemini_wire.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"
#include "support/shared_mock_server.h"

namespace travik::llm::providers {
namespace {

using testing::complete;
using testing::drain;
using testing::hello;
using testing::MockHttp;
using testing::open_stream;
using testing::ScopedEnv;

// Each traits struct gives:
//   Provider, kName (the suite's name), kCanary (the key the mock is called with)
//   create_with_defaults(), kDefaultModel, kDefaultAddress, address(provider)
//   create_without_key(), kKeyVariable, kMissingKeyText
//   against(server), reply_route(), stream_route(), error_routes(status), kErrorStatuses
//   kRequestModel (the model the completion asks for, or null), kCompletionLine, kStreamingLine,
//   kQuotedKeyText (what the second status's completion text shows of a key the body quotes, or null)
//   kStreamPath, kTextEvent (one event with the text "Hel"), kErrorEvent (the service failing mid-stream with
//   "overloaded"), kCutText (the error of a stream cut before its end)

struct OpenAiTraits {
  using Provider = OpenAiProvider;
  static constexpr const char* kName = "OpenAi";
  static constexpr const char* kCanary = "sk-canary-4f1d9b2e7a6c";
  static inline const std::string kChat = "/v1/chat/completions";

  static LlmResult<std::shared_ptr<Provider>> create_with_defaults() {
    return Provider::create({.api_key = "sk-x", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kDefaultModel = "gpt-4.1";
  static constexpr const char* kDefaultAddress = "https://api.openai.com/v1";
  static const std::string& address(const Provider& provider) { return provider.base_url(); }

  static LlmResult<std::shared_ptr<Provider>> create_without_key() {
    return Provider::create({.api_key = "", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kKeyVariable = "OPENAI_API_KEY";
  static constexpr const char* kMissingKeyText =
      "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key in "
      "options";

  static LlmResult<std::shared_ptr<Provider>> against(MockHttp& server) {
    return Provider::create({.api_key = kCanary, .model = std::nullopt, .base_url = server.url("/v1")});
  }
  static Json reply_route() { return testing::openai_wire::chat_completion(kChat, {{"times", 1}}); }
  static Json stream_route() { return testing::openai_wire::chat_stream(kChat, {{"times", 1}}); }
  static inline const std::string kStreamPath = kChat;
  static constexpr const char* kTextEvent =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n";
  static constexpr const char* kErrorEvent =
      "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n";
  static constexpr const char* kCutText = "the stream was cut off: the body ended before a finish reason or [DONE]";
  static std::vector<Json> error_routes(int status) {
    return {testing::openai_wire::error(kChat, {{"status", status}, {"times", 2}})};
  }
  static constexpr int kErrorStatuses[] = {401, 503};
  static constexpr const char* kRequestModel = "gpt-x";
  static constexpr const char* kCompletionLine =
      R"(DEBUG travik_llm::providers::openai: OpenAI completion request model="gpt-x")";
  static constexpr const char* kStreamingLine =
      R"(DEBUG travik_llm::providers::openai: OpenAI streaming request model="gpt-4.1")";
  static constexpr const char* kQuotedKeyText = nullptr;
};

struct AnthropicTraits {
  using Provider = AnthropicProvider;
  static constexpr const char* kName = "Anthropic";
  static constexpr const char* kCanary = "sk-ant-canary-4f1d9b2e7a6c";
  static inline const std::string kMessages = "/v1/messages";

  static LlmResult<std::shared_ptr<Provider>> create_with_defaults() {
    return Provider::create({.api_key = "k", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kDefaultModel = "claude-sonnet-4-5-20250929";
  static constexpr const char* kDefaultAddress = "https://api.anthropic.com/v1";
  static const std::string& address(const Provider& provider) { return provider.base_url(); }

  static LlmResult<std::shared_ptr<Provider>> create_without_key() {
    return Provider::create({.api_key = "", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kKeyVariable = "ANTHROPIC_API_KEY";
  static constexpr const char* kMissingKeyText =
      "authentication failed: no API key for anthropic: set the ANTHROPIC_API_KEY environment variable or pass "
      "api_key in options";

  static LlmResult<std::shared_ptr<Provider>> against(MockHttp& server) {
    return Provider::create({.api_key = kCanary, .model = std::nullopt, .base_url = server.url("/v1")});
  }
  static Json reply_route() { return testing::anthropic_wire::message(kMessages, {{"times", 1}}); }
  static Json stream_route() { return testing::anthropic_wire::message_stream(kMessages, {{"times", 1}}); }
  static inline const std::string kStreamPath = kMessages;
  static constexpr const char* kTextEvent =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"Hel\"}}\n\n";
  static constexpr const char* kErrorEvent =
      "event: error\ndata: "
      "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"overloaded\"}}\n\n";
  static constexpr const char* kCutText =
      "the stream was cut off: the body ended before a finish reason or message_stop";
  static std::vector<Json> error_routes(int status) {
    return {testing::anthropic_wire::error(
        kMessages, {{"status", status}, {"message", std::string("bad key ") + kCanary}, {"times", 2}})};
  }
  static constexpr int kErrorStatuses[] = {401, 500};
  static constexpr const char* kRequestModel = "claude-x";
  static constexpr const char* kCompletionLine =
      R"(DEBUG travik_llm::providers::anthropic: Anthropic completion request model="claude-x")";
  static constexpr const char* kStreamingLine =
      R"(DEBUG travik_llm::providers::anthropic: Anthropic streaming request model="claude-sonnet-4-5-20250929")";
  // 401 never shows its body; the 500 body is the service's own text, with the key it quotes blanked out.
  static constexpr const char* kQuotedKeyText = "bad key [REDACTED]";
};

struct AzureTraits {
  using Provider = AzureOpenAiProvider;
  static constexpr const char* kName = "AzureOpenAi";
  static constexpr const char* kCanary = "az-canary-93c7e01d5b8f";
  static inline const std::string kPath = "/openai/deployments/d1/chat/completions";

  static AzureOptions options() {
    AzureOptions out;
    out.resource_name = "r1";
    out.deployment_name = "d1";
    out.api_key = kCanary;
    return out;
  }
  static LlmResult<std::shared_ptr<Provider>> create_with_defaults() { return Provider::create(options()); }
  static constexpr const char* kDefaultModel = "d1";
  static constexpr const char* kDefaultAddress =
      "https://r1.openai.azure.com/openai/deployments/d1/chat/completions?api-version=2025-04-01-preview";
  static const std::string& address(const Provider& provider) { return provider.url(); }

  static LlmResult<std::shared_ptr<Provider>> create_without_key() {
    auto opts = options();
    opts.api_key.reset();
    return Provider::create(std::move(opts));
  }
  static constexpr const char* kKeyVariable = "AZURE_OPENAI_API_KEY";
  static constexpr const char* kMissingKeyText =
      "authentication failed: no API key for azure: set the AZURE_OPENAI_API_KEY environment variable or pass "
      "api_key in options";

  static LlmResult<std::shared_ptr<Provider>> against(MockHttp& server) {
    auto opts = options();
    opts.base_url = server.origin();
    return Provider::create(std::move(opts));
  }
  static Json reply_route() { return testing::openai_wire::chat_completion(kPath, {{"times", 1}}); }
  static Json stream_route() { return testing::openai_wire::chat_stream(kPath, {{"times", 1}}); }
  static inline const std::string kStreamPath = kPath;
  static constexpr const char* kTextEvent = OpenAiTraits::kTextEvent;
  static constexpr const char* kErrorEvent = OpenAiTraits::kErrorEvent;
  static constexpr const char* kCutText = OpenAiTraits::kCutText;
  static std::vector<Json> error_routes(int status) {
    return {testing::openai_wire::error(kPath, {{"status", status}, {"times", 2}})};
  }
  static constexpr int kErrorStatuses[] = {401, 404, 500};
  static constexpr const char* kRequestModel = nullptr;
  static constexpr const char* kCompletionLine =
      R"(DEBUG travik_llm::providers::azure: Azure OpenAI completion request deployment="d1")";
  static constexpr const char* kStreamingLine =
      R"(DEBUG travik_llm::providers::azure: Azure OpenAI streaming request deployment="d1")";
  static constexpr const char* kQuotedKeyText = nullptr;
};

struct GeminiTraits {
  using Provider = GeminiProvider;
  static constexpr const char* kName = "Gemini";
  static constexpr const char* kCanary = "AIza-canary-7c3e9a1f5b";
  static inline const std::string kGenerate = "/v1beta/models/gemini-2.5-flash:generateContent";
  static inline const std::string kStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

  static LlmResult<std::shared_ptr<Provider>> create_with_defaults() {
    return Provider::create({.api_key = "k", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kDefaultModel = "gemini-2.5-flash";
  static constexpr const char* kDefaultAddress = "https://generativelanguage.googleapis.com/v1beta";
  static const std::string& address(const Provider& provider) { return provider.base_url(); }

  static LlmResult<std::shared_ptr<Provider>> create_without_key() {
    return Provider::create({.api_key = "", .model = std::nullopt, .base_url = std::nullopt});
  }
  static constexpr const char* kKeyVariable = "GEMINI_API_KEY";
  static constexpr const char* kMissingKeyText =
      "authentication failed: no API key for gemini: set the GEMINI_API_KEY environment variable or pass api_key in "
      "options";

  static LlmResult<std::shared_ptr<Provider>> against(MockHttp& server) {
    return Provider::create({.api_key = kCanary, .model = std::nullopt, .base_url = server.url("/v1beta")});
  }
  static Json reply_route() { return testing::gemini_wire::generate_content(kGenerate, {{"times", 1}}); }
  static Json stream_route() { return testing::gemini_wire::stream(kStream, {{"times", 1}}); }
  static inline const std::string kStreamPath = kStream;
  static constexpr const char* kTextEvent =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}],\"role\":\"model\"}}]}\r\n\r\n";
  static constexpr const char* kErrorEvent =
      "data: {\"error\":{\"code\":503,\"message\":\"overloaded\",\"status\":\"UNAVAILABLE\"}}\r\n\r\n";
  static constexpr const char* kCutText = "the stream was cut off: the body ended before a finish reason";
  // The two calls have their own endpoints; the completion's body quotes the key.
  static std::vector<Json> error_routes(int status) {
    return {testing::gemini_wire::error(kGenerate, {{"status", status}, {"message", kCanary}, {"times", 1}}),
            testing::gemini_wire::error(kStream, {{"status", status}, {"times", 1}})};
  }
  static constexpr int kErrorStatuses[] = {401, 500};
  static constexpr const char* kRequestModel = nullptr;
  static constexpr const char* kCompletionLine =
      R"(DEBUG travik_llm::providers::gemini: Gemini completion request model="gemini-2.5-flash")";
  static constexpr const char* kStreamingLine =
      R"(DEBUG travik_llm::providers::gemini: Gemini streaming request model="gemini-2.5-flash")";
  static constexpr const char* kQuotedKeyText = nullptr;
};

template <class Traits>
class ProviderContract : public testing::SharedMockServer {
 protected:
  std::shared_ptr<typename Traits::Provider> provider() {
    auto made = Traits::against(server());
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
};

struct TraitsName {
  template <class Traits>
  static std::string GetName(int) {
    return Traits::kName;
  }
};

using RemoteChatProviders = ::testing::Types<OpenAiTraits, AnthropicTraits, AzureTraits, GeminiTraits>;
TYPED_TEST_SUITE(ProviderContract, RemoteChatProviders, TraitsName);

TYPED_TEST(ProviderContract, DefaultsWhenOnlyTheRequiredOptionsAreGiven) {
  auto provider = TypeParam::create_with_defaults();
  ASSERT_TRUE(provider.has_value()) << provider.error().display();
  EXPECT_EQ((*provider)->model_id(), TypeParam::kDefaultModel);
  EXPECT_EQ(TypeParam::address(**provider), TypeParam::kDefaultAddress);
  EXPECT_EQ((*provider)->retry_config(), nullptr);
  ASSERT_NE((*provider)->http_client(), nullptr);
  EXPECT_EQ((*provider)->http_client()->config(),
            (net::http::HttpClientConfig{std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt}));
}

TYPED_TEST(ProviderContract, WithoutAKeyNothingIsBuilt) {
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv scoped;
    scoped.set(TypeParam::kKeyVariable, env);
    auto provider = TypeParam::create_without_key();
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().display(), TypeParam::kMissingKeyText) << (env ? "empty" : "unset");
  }
}

TYPED_TEST(ProviderContract, RetryConfigCopySharesTheClient) {
  auto original = this->provider();
  retry::RetryConfig config;
  config.max_retries = 7;
  config.initial_delay_ms = 5;
  auto copy = original->with_retry_config(config);
  ASSERT_NE(copy->retry_config(), nullptr);
  EXPECT_EQ(*copy->retry_config(), config);
  EXPECT_EQ(original->retry_config(), nullptr);
  EXPECT_EQ(copy->http_client(), original->http_client());
  EXPECT_EQ(copy->model_id(), original->model_id());
  EXPECT_EQ(TypeParam::address(*copy), TypeParam::address(*original));
}

TYPED_TEST(ProviderContract, DebugEventsNameTheModelAndTheKeyNeverShows) {
  auto provider = this->provider();
  testing::DiagCapture capture(diag::Level::trace);
  std::vector<std::string> texts;

  this->server().add_route(TypeParam::reply_route());
  CompletionRequest request = hello();
  if (TypeParam::kRequestModel) request.model = TypeParam::kRequestModel;
  ASSERT_TRUE(complete(*provider, request).has_value());
  this->server().add_route(TypeParam::stream_route());
  auto stream = open_stream(*provider);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  for (auto& item : drain(std::move(*stream))) ASSERT_TRUE(item.has_value()) << item.error().display();
  for (int status : TypeParam::kErrorStatuses) {
    for (const Json& route : TypeParam::error_routes(status)) this->server().add_route(route);
    texts.push_back(complete(*provider).error().display());
    texts.push_back(open_stream(*provider).error().display());
  }

  // The provider's own lines, by the log target its request lines carry.
  const std::string completion_line = TypeParam::kCompletionLine;
  const std::string target = completion_line.substr(0, completion_line.find(": ") + 1);
  std::vector<std::string> provider_lines;
  for (const auto& line : capture.take()) {
    EXPECT_FALSE(line.contains(TypeParam::kCanary)) << line;
    if (line.starts_with(target)) provider_lines.push_back(line);
  }
  ASSERT_GE(provider_lines.size(), 2u);
  EXPECT_EQ(provider_lines[0], TypeParam::kCompletionLine);
  EXPECT_EQ(provider_lines[1], TypeParam::kStreamingLine);
  ASSERT_EQ(texts.size(), 2 * std::size(TypeParam::kErrorStatuses));
  for (const auto& text : texts) EXPECT_FALSE(text.contains(TypeParam::kCanary)) << text;
  if (TypeParam::kQuotedKeyText) {
    EXPECT_TRUE(texts[2].contains(TypeParam::kQuotedKeyText)) << texts[2];
  }
}

// A 200 stream answer: what its items say, the text of its chunks joined, then each error's display text.
struct Outcome {
  std::string text;
  std::vector<std::string> errors;
};

TYPED_TEST(ProviderContract, AStreamEndsAsASuccessOnlyWhenTheAnswerEnded) {
  auto provider = this->provider();
  auto outcome = [&](Json route) {
    this->server().add_route(std::move(route));
    auto stream = open_stream(*provider);
    if (!stream) throw std::runtime_error(stream.error().display());
    Outcome out;
    for (auto& item : drain(std::move(*stream))) {
      if (item) out.text += item->delta.value_or("");
      else out.errors.push_back(item.error().display());
    }
    return out;
  };
  auto answer = [&](std::string content_type, std::string body, bool close_delimited) {
    return Json{{"path", TypeParam::kStreamPath},
                {"status", 200},
                {"headers", Json::array({Json::array({"Content-Type", content_type})})},
                {"body", std::move(body)},
                {"close_delimited", close_delimited},
                {"times", 1}};
  };
  auto ends_with = [](const std::vector<std::string>& errors, const std::string& text) {
    return errors.size() == 1 && errors[0].ends_with(text);
  };

  // Cut after one event by closing a body that has no length: the text so far, then the cut.
  Outcome cut = outcome(answer("text/event-stream", TypeParam::kTextEvent, true));
  EXPECT_EQ(cut.text, "Hel");
  EXPECT_TRUE(ends_with(cut.errors, TypeParam::kCutText)) << ::testing::PrintToString(cut.errors);

  // The service failing mid-stream, after text or as the only event: its message.
  for (std::string body :
       {std::string(TypeParam::kTextEvent) + TypeParam::kErrorEvent, std::string(TypeParam::kErrorEvent)}) {
    Outcome failed = outcome(answer("text/event-stream", body, false));
    ASSERT_FALSE(failed.errors.empty()) << body;
    EXPECT_TRUE(failed.errors[0].ends_with("overloaded")) << failed.errors[0];
  }

  // A page that is no event stream, whatever its framing.
  for (bool close_delimited : {false, true}) {
    Outcome page = outcome(answer("text/html", "<html><body>502 Bad Gateway</body></html>\n", close_delimited));
    EXPECT_EQ(page.text, "");
    EXPECT_TRUE(ends_with(page.errors, "the answer is not an event stream (HTTP 200, Content-Type: text/html)"))
        << ::testing::PrintToString(page.errors);
  }

  // The whole stream, close-delimited, ends as it always did.
  Json whole = TypeParam::stream_route();
  whole["args"]["close_delimited"] = true;
  Outcome complete = outcome(whole);
  EXPECT_TRUE(complete.errors.empty()) << ::testing::PrintToString(complete.errors);
}

}  // namespace
}  // namespace travik::llm::providers
