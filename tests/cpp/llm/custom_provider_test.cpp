// Custom providers through the native paths: the interface's unsupported defaults, the handle over a host
// (defaults applied once under "complete", for streams too), the handle serving under every decorator and a
// middleware stack, and structured extraction from scripted JSON replies.
#include "llm/custom/custom_provider_handle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/custom/extraction.h"
#include "llm/custom/host_errors.h"
#include "llm/decorators/cache.h"
#include "llm/decorators/fallback.h"
#include "llm/decorators/middleware.h"
#include "llm/decorators/retry.h"
#include "llm/decorators/usage_recording.h"
#include "llm/embedding_response.h"
#include "support/chat_provider.h"
#include "support/run_task.h"
#include "support/scripted_model.h"

namespace travik::llm::custom {
namespace {

using testing::complete;
using testing::ScriptedModel;

// A host that answers complete() with its scripted model and records every request; no streaming.
class EchoHost final : public CustomProvider {
 public:
  // Scripted outcomes are used up first; after them, or with an empty script, the model answers
  // "ok from echo-model".
  explicit EchoHost(std::vector<ScriptedModel::Outcome> script = {})
      : model_(std::make_shared<ScriptedModel>("echo-model", std::move(script))) {}

  std::string provider_id() const override { return "echo"; }
  std::string model_id() const override { return "echo-model"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    co_return co_await model_->complete(std::move(request));
  }

  // Public so that tests can read the recorded requests and the call count, which show what got
  // past the handle to the host.
  std::shared_ptr<ScriptedModel> model_;
};

TEST(CustomProvider, OperationsLeftAloneAreUnsupported) {
  PlaceholderCustomProvider placeholder("my-provider");
  EXPECT_EQ(placeholder.provider_id(), "my-provider");
  // With no model of its own, the placeholder gives its provider id as the model id too.
  EXPECT_EQ(placeholder.model_id(), "my-provider");
  EXPECT_EQ(placeholder.retry_config(), nullptr);
  EXPECT_EQ(placeholder.http_client(), nullptr);
  auto completion = testing::run(placeholder.complete(testing::hello()));
  auto stream = testing::run(placeholder.stream(testing::hello()));
  auto embedding = testing::run(placeholder.embed({"a"}));
  ASSERT_FALSE(completion);
  ASSERT_FALSE(stream);
  ASSERT_FALSE(embedding);
  // Each default names its own operation, so the text tells the caller which method the provider
  // lacks.
  EXPECT_EQ(completion.error().display(), "unsupported: CustomProvider::complete not implemented");
  EXPECT_EQ(stream.error().display(), "unsupported: CustomProvider::stream not implemented");
  EXPECT_EQ(embedding.error().display(), "unsupported: CustomProvider::embed not implemented");
  EXPECT_EQ(completion.error().kind(), TravikError::Kind::Unsupported);
}

TEST(CustomProvider, AHandleAsBuiltPassesRequestsThroughUnchanged) {
  auto host = std::make_shared<EchoHost>();
  CustomProviderHandle handle(host);
  EXPECT_EQ(handle.model_id(), "echo-model");
  EXPECT_EQ(handle.retry_config(), nullptr);
  EXPECT_EQ(handle.http_client(), nullptr);
  // Only a handle built for the OpenAI protocol carries such a config; one over a plain host
  // reports none.
  EXPECT_FALSE(handle.openai_config());
  auto request = testing::hello();
  request.temperature = 0.25f;
  auto answer = complete(handle, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content, "ok from echo-model");
  // Comparing the whole request catches any field the handle might fill in by itself, and the
  // single element shows that the host was called once.
  EXPECT_EQ(host->model_->requests(), std::vector{request});
  // A host without streaming answers the interface default, after the defaults ran.
  auto stream = testing::open_stream(handle);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "unsupported: CustomProvider::stream not implemented");
}

TEST(CustomProvider, CompletionDefaultsRunOnceUnderCompleteForStreamsToo) {
  auto host = std::make_shared<EchoHost>(std::vector<ScriptedModel::Outcome>{
      std::unexpected(TravikError::rate_limit(0)), std::unexpected(TravikError::rate_limit(0))});
  // The hook captures these shared pointers by value, so the list stays valid for as long as any
  // copy of the handle keeps the hook.
  auto methods = std::make_shared<std::vector<std::string>>();
  auto hook_mutex = std::make_shared<std::mutex>();
  CompletionProviderDefaults defaults;
  defaults.system_prompt = "be terse";
  defaults.base.before_request = std::make_shared<const BeforeRequestHook>(
      [methods, hook_mutex](std::string_view method, Json& request) -> asio::awaitable<LlmResult<void>> {
        // Holding a plain mutex inside a coroutine works here because the body never suspends
        // before the lock is released.
        std::lock_guard lock(*hook_mutex);
        methods->emplace_back(method);
        // The hook edits the request in its JSON form; the typed temperature checked below shows
        // that the edit is carried back into the request the host receives.
        request["temperature"] = 0.5;
        co_return LlmResult<void>{};
      });
  retry::RetryConfig retry;
  // No initial delay and no jitter, together with rate limits that ask for a wait of 0, let the
  // retries follow without real waiting.
  retry.initial_delay_ms = 0;
  retry.jitter = false;
  // Each with_ call returns a pointer to another handle, so the temporary may go away at the end
  // of this statement. Both settings have to end up in the last handle for the checks below to
  // hold.
  auto handle = CustomProviderHandle(host).with_completion_defaults(defaults)->with_retry_config(retry);

  auto answer = complete(*handle);
  ASSERT_TRUE(answer);
  // Two failed attempts and a success, each with the adjusted request; the hook ran once.
  const auto requests = host->model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& seen : requests) {
    // Exactly two messages on every attempt shows that the defaults sit outside the retry loop.
    // Applied per attempt, the prompt would pile up and the third request would hold four
    // messages.
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0], ChatMessage::system("be terse"));
    EXPECT_EQ(seen.temperature, 0.5f);
  }
  // The host cannot stream, so opening fails, yet the hook has already run by then. That run is
  // the second entry below, and it too is named "complete".
  EXPECT_FALSE(testing::open_stream(*handle));
  EXPECT_EQ(*methods, (std::vector<std::string>{"complete", "complete"}));
}

TEST(CustomProvider, AFailingHookStopsTheCallBeforeTheHost) {
  auto host = std::make_shared<EchoHost>();
  CompletionProviderDefaults defaults;
  defaults.base.before_request =
      std::make_shared<const BeforeRequestHook>([](std::string_view, Json&) -> asio::awaitable<LlmResult<void>> {
        co_return std::unexpected(TravikError::validation("hook says no"));
      });
  auto handle = CustomProviderHandle(host).with_completion_defaults(defaults);
  auto answer = complete(*handle);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), TravikError::validation("hook says no").display());
  // The hook's error reaches the caller as it is, and the host's model has not been called at all.
  EXPECT_EQ(host->model_->completes, 0);
}

// The handle serves wherever a model is accepted: under retry, cache, fallback, usage recording and middleware.
TEST(CustomProvider, AHandleServesUnderEveryDecorator) {
  using namespace decorators;
  auto host = std::make_shared<EchoHost>();
  std::shared_ptr<CompletionModel> handle = std::make_shared<CustomProviderHandle>(host);
  retry::RetryConfig retry;
  retry.jitter = false;
  MiddlewareStack stack;
  // The stack combines retry, cache and a middleware in one chain; the other chains each wrap the
  // handle in a single decorator.
  stack.add(retry);
  stack.add(CacheConfig{});
  // This middleware only passes the request on. It has to call next itself, or the chain would end
  // here without reaching the handle.
  stack.add(std::make_shared<const Middleware>([](CompletionRequest request, std::shared_ptr<CompletionModel> next) {
    return next->complete(std::move(request));
  }));
  // All five chains share one handle and so one host, which lets a single counter cover them at
  // the end.
  const std::vector<std::pair<const char*, std::shared_ptr<CompletionModel>>> chains = {
      {"retry", std::make_shared<RetryCompletionModel>(handle, retry)},
      {"cache", std::make_shared<CachedCompletionModel>(handle, CacheConfig{})},
      {"fallback", std::make_shared<FallbackModel>(std::vector{handle})},
      {"usage", std::make_shared<UsageRecordingCompletionModel>(handle, std::make_shared<NoopUsageEmitter>(), "x")},
      {"middleware", stack.apply(handle)},
  };
  for (const auto& [name, chain] : chains) {
    auto answer = complete(*chain);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->content, "ok from echo-model") << name;
    EXPECT_EQ(chain->model_id(), "echo-model") << name;
  }
  // One host call per chain. The plain cache and the cache inside the stack hold separate entries,
  // so the same request sent through both still reaches the host twice.
  EXPECT_EQ(host->model_->completes, 5);
}

TEST(CustomProvider, AnOpenAiProtocolHandleReportsItsConfigAndClient) {
  providers::OpenAiCompatConfig config;
  config.provider_name = "ollama";
  // A loopback address is enough, since the test reads settings and calls embed(), which is
  // answered as unsupported.
  config.base_url = "http://127.0.0.1:9/v1";
  config.default_model = "llama3";
  auto handle = CustomProviderHandle::openai_protocol("ollama", config);
  EXPECT_EQ(handle->model_id(), "llama3");
  EXPECT_EQ(handle->host()->provider_id(), "ollama");
  ASSERT_TRUE(handle->openai_config());
  // The config comes back equal to the one passed in, and its default_model is what the handle
  // reports as model id.
  EXPECT_EQ(*handle->openai_config(), config);
  EXPECT_NE(handle->http_client(), nullptr);
  EXPECT_EQ(handle->http_client(), handle->with_retry_config({})->http_client());  // copies share the client
  auto embedding = testing::run(handle->host()->embed({"a"}));
  ASSERT_FALSE(embedding);
  EXPECT_EQ(embedding.error().display(), "unsupported: CustomProvider::embed not implemented");
}

// Structured extraction.

TEST(CustomProvider, HostCallErrorTexts) {
  // A missing method is an unsupported error, while failures around a call that was attempted are
  // custom errors. The texts are compared in full, so any change of wording shows up here.
  const std::pair<TravikError, std::string> cases[] = {
      {host_method_missing("embed"), "unsupported: CustomProvider::embed not implemented on Python class"},
      {host_setup_failed("TypeError: x"), "custom error: dispatch setup failed: TypeError: x"},
      {host_raised("complete", "ValueError: boom"), "custom error: host method `complete` raised: ValueError: boom"},
      {host_result_unreadable("embed", "missing field"),
       "custom error: failed to decode result of `embed`: missing field"},
      {host_embedding_count(1, 2), "custom error: host method `embed` returned 1 embeddings for 2 texts"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(CustomExtraction, TheResponseFormatIsAStrictJsonSchema) {
  const Json schema = {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};
  // Object keys are written in sorted order, so "properties" comes before "type" although the
  // schema above lists them the other way round. That makes a comparison of the text dependable.
  EXPECT_EQ(extraction_response_format("Person", schema).dump(),
            R"({"json_schema":{"name":"Person","schema":{"properties":{"name":{"type":"string"}},"type":"object"},)"
            R"("strict":true},"type":"json_schema"})");
  // Without a name the schema is called "Extracted".
  EXPECT_EQ(extraction_response_format(std::nullopt, schema)["json_schema"]["name"], "Extracted");
}

TEST(CustomExtraction, TheDefaultSystemPromptGoesFirstUnlessOneLeads) {
  CompletionProviderDefaults defaults;
  defaults.system_prompt = "extract carefully";
  // The default tool and the default response format are set only to show that neither gets into
  // an extraction request: the tools stay empty and the caller's format replaces the "text" one.
  defaults.tools.push_back({"never", "sent", Json::object()});
  defaults.response_format = BoxedJson(Json{{"type", "text"}});
  const Json format = {{"type", "json_schema"}};

  auto from_user = extraction_request(defaults, {ChatMessage::user("Ada, 36")}, format);
  ASSERT_EQ(from_user.messages.size(), 2u);
  EXPECT_EQ(from_user.messages[0], ChatMessage::system("extract carefully"));
  EXPECT_TRUE(from_user.tools.empty());
  EXPECT_EQ(from_user.response_format->get(), format);

  // A system message in first place keeps the default prompt out, so the caller's two messages
  // stay two.
  auto from_system = extraction_request(defaults, {ChatMessage::system("mine"), ChatMessage::user("Ada, 36")}, format);
  EXPECT_EQ(from_system.messages[0], ChatMessage::system("mine"));
  EXPECT_EQ(from_system.messages.size(), 2u);

  // With no messages there is no leading system message either, so the default prompt becomes the
  // whole conversation. Without a prompt the list stays empty, as the last check shows.
  auto empty = extraction_request(defaults, {}, format);
  EXPECT_EQ(empty.messages, std::vector{ChatMessage::system("extract carefully")});
  EXPECT_EQ(extraction_request({}, {}, format).messages.size(), 0u);
}

TEST(CustomExtraction, ParsesTheWholeAnswerOrReportsItRaw) {
  // Builds a model whose first answer has the given content; nullopt stands for a response with no
  // content at all.
  auto reply = [](std::optional<std::string> content) {
    auto response = ScriptedModel::ok_response("m");
    response.content = std::move(content);
    return std::make_shared<ScriptedModel>("m", std::vector<ScriptedModel::Outcome>{response});
  };
  auto request =
      extraction_request({}, {ChatMessage::user("Ada, 36")}, extraction_response_format("P", Json::object()));

  auto model = reply(R"({"name":"Ada","age":36})");
  auto parsed = testing::run(extract_json(model, request));
  ASSERT_TRUE(parsed);
  // JSON objects compare by key and value, so the different key order in the reply does not
  // matter.
  EXPECT_EQ(*parsed, (Json{{"age", 36}, {"name", "Ada"}}));
  EXPECT_EQ(model->requests(), std::vector{request});

  struct Case {
    std::optional<std::string> content;
    std::string message;
  };
  // A fenced reply is not unwrapped: parsing stops at the first backtick, hence column 1. Absent
  // content is parsed as empty text, which gives column 0 and nothing after "raw content: ".
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```",
       "extract(): provider response was not valid JSON: expected value at line 1 column 1; raw content: "
       "```json\n{\"a\":1}\n```"},
      {std::nullopt,
       "extract(): provider response was not valid JSON: EOF while parsing a value at line 1 column 0; raw content: "},
  };
  for (const auto& c : cases) {
    auto failed = testing::run(extract_json(reply(c.content), request));
    ASSERT_FALSE(failed);
    // The error is a variant, so a caller can tell an answer that would not parse from a provider
    // call that failed.
    const auto* invalid = std::get_if<InvalidExtractionAnswer>(&failed.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->message(), c.message);
  }

  auto refused = std::make_shared<ScriptedModel>(
      "m", std::vector<ScriptedModel::Outcome>{std::unexpected(TravikError::auth("no key"))});
  // The model fails before there is any text to parse, so the provider's own error comes back
  // instead of an invalid answer.
  auto provider_failure = testing::run(extract_json(refused, request));
  ASSERT_FALSE(provider_failure);
  ASSERT_TRUE(std::holds_alternative<TravikError>(provider_failure.error()));
}

}  // namespace
}  // namespace travik::llm::custom
