// The retry decorator over a real OpenAI-compatible provider talking to the mock server on 127.0.0.1: a 429
// with Retry-After, a run of 500s, and a non-transient 400, with a back-off environment that records the pauses
// instead of sleeping. Also the mend that a retry policy set on a provider governs the calls made through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm/completion.h"
#include "llm/custom/custom_provider_handle.h"
#include "llm/decorators/backoff.h"
#include "llm/decorators/retry.h"
#include "llm/providers/openai_compat/openai_compat_provider.h"
#include "support/chat_provider.h"
#include "support/openai_wire.h"
#include "support/shared_mock_server.h"

namespace travik::llm::decorators {
namespace {

namespace wire = testing::openai_wire;
using testing::complete;
using testing::summary;

// Each test scripts replies for this path on the mock server, sends one call through a retrying
// model and compares the answer with the number of requests the server counted. Routes are used in
// the order they were added: one with a times value serves that many requests, then the next route
// takes over. The retry policy comes from the decorator's constructor, from the provider itself or
// from a custom handle. RecordingBackoff replaces the real timer wherever an environment can be
// passed in.
constexpr const char* kChat = "/v1/chat/completions";

// Pauses are kept in milliseconds. Returning true from sleep tells the retry loop that the pause
// ran its full length, so it goes on to the next attempt; false would end the loop.
class RecordingBackoff final : public BackoffEnv {
 public:
  std::uint32_t jitter_percent() override { return 0; }
  asio::awaitable<bool> sleep(Delay delay) override {
    pauses.push_back(delay.count());
    co_return true;
  }
  std::vector<std::uint64_t> pauses;
};

// Only the computed back-off is zero. The cap stays at 30000 because it also limits Retry-After,
// and a zero cap would hide the server's delay.
retry::RetryConfig zero_delays(std::uint32_t max_retries = 3) {
  retry::RetryConfig config;
  config.max_retries = max_retries;
  config.initial_delay_ms = 0;
  config.max_delay_ms = 30000;
  config.jitter = false;
  return config;
}

class DecoratorRetryHttp : public testing::SharedMockServer {
 protected:
  providers::OpenAiCompatConfig config() {
    providers::OpenAiCompatConfig config;
    config.provider_name = "localai";
    config.base_url = server().url("/v1");
    config.api_key = "sk-test";
    config.default_model = "llama-3-8b";
    return config;
  }
  std::shared_ptr<CompletionModel> provider() { return std::make_shared<providers::OpenAiCompatProvider>(config()); }
  // Counts what really arrived at the server, including failed attempts. server().reset() clears
  // this count together with the routes.
  std::size_t chat_requests() { return server().requests_to(kChat).size(); }
};

TEST_F(DecoratorRetryHttp, RateLimitWaitsTheRetryAfterDelayThenSucceeds) {
  server().add_route(wire::error(kChat, {{"status", 429}, {"retry_after", "2"}, {"times", 1}}));
  server().add_route(wire::chat_completion(kChat, {{"content", "after the wait"}}));
  auto env = std::make_shared<RecordingBackoff>();
  RetryCompletionModel model(provider(), zero_delays(), env);
  auto answer = complete(model);
  ASSERT_TRUE(answer) << summary(answer.error());
  EXPECT_EQ(answer->content, "after the wait");
  // The header's 2 seconds become 2000 ms. As the initial delay is 0, this pause can only have
  // come from the header.
  EXPECT_EQ(env->pauses, std::vector<std::uint64_t>{2000});
  EXPECT_EQ(chat_requests(), 2u);
}

TEST_F(DecoratorRetryHttp, ServerErrorsAreRetriedUntilTheAttemptsRunOut) {
  server().add_route(wire::error(kChat, {{"status", 500}, {"times", 2}}));
  server().add_route(wire::chat_completion(kChat, {{"content", "third time"}}));
  auto env = std::make_shared<RecordingBackoff>();
  RetryCompletionModel recovers(provider(), zero_delays(), env);
  auto answer = complete(recovers);
  ASSERT_TRUE(answer) << summary(answer.error());
  EXPECT_EQ(answer->content, "third time");
  // A zero delay still goes through sleep, so there is one entry for each retry.
  EXPECT_EQ(env->pauses, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(chat_requests(), 3u);

  // Drops the earlier routes and the three counted requests, so the count below belongs to the
  // second model alone.
  server().reset();
  // Without a times value the route fails every request, so only the retry limit can end the loop.
  server().add_route(wire::error(kChat, {{"status", 500}}));
  RetryCompletionModel gives_up(provider(), zero_delays(2), env);
  auto failure = complete(gives_up);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().kind(), TravikError::Kind::ProviderHttp);
  EXPECT_EQ(chat_requests(), 3u);  // max_retries + 1
}

TEST_F(DecoratorRetryHttp, ABadRequestIsNotRetried) {
  // The policy would allow three more attempts, so the single request shows that the status
  // decided, not the limit.
  server().add_route(wire::error(kChat, {{"status", 400}}));
  auto env = std::make_shared<RecordingBackoff>();
  RetryCompletionModel model(provider(), zero_delays(), env);
  auto answer = complete(model);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), TravikError::Kind::ProviderHttp);
  EXPECT_TRUE(env->pauses.empty());
  EXPECT_EQ(chat_requests(), 1u);
}

// A policy set with with_retry_config is applied, not only reported.
TEST_F(DecoratorRetryHttp, AProvidersOwnRetryPolicyGovernsItsCalls) {
  server().add_route(wire::error(kChat, {{"status", 503}, {"times", 2}}));
  server().add_route(wire::chat_completion(kChat, {{"content", "recovered"}}));
  auto with_policy = std::make_shared<providers::OpenAiCompatProvider>(
      providers::OpenAiCompatProvider(config()).with_retry_config(zero_delays()));
  auto env = std::make_shared<RecordingBackoff>();
  // The provider only carries its policy; with_own_retry reads it and adds the loop. With two 503
  // replies scripted, the third request succeeds.
  auto model = with_own_retry(with_policy, env);
  auto answer = complete(*model);
  ASSERT_TRUE(answer) << summary(answer.error());
  EXPECT_EQ(chat_requests(), 3u);
  // A model without a policy is returned as it is.
  auto bare = provider();
  // The same pointer comes back, so a model without a policy gains no extra layer.
  EXPECT_EQ(with_own_retry(bare), bare);
}

TEST_F(DecoratorRetryHttp, ACustomProviderHandleAppliesItsRetryOverride) {
  auto handle = custom::CustomProviderHandle::openai_protocol("localai", config());
  EXPECT_EQ(handle->retry_config(), nullptr);
  server().add_route(wire::error(kChat, {{"status", 429}, {"times", 1}}));
  auto plain = complete(*handle);
  ASSERT_FALSE(plain);  // as built, the handle does not retry
  // The provider reports a 429 as RateLimit, whereas the 400 and 500 replies above arrive as
  // ProviderHttp.
  EXPECT_EQ(plain.error().kind(), TravikError::Kind::RateLimit);

  server().reset();
  // No back-off environment is passed to the handle, so zero delays and an ignored Retry-After
  // keep this test from waiting.
  auto policy = zero_delays();
  policy.honor_retry_after = false;
  auto retrying = handle->with_retry_config(policy);
  ASSERT_NE(retrying->retry_config(), nullptr);
  EXPECT_EQ(*retrying->retry_config(), policy);
  EXPECT_EQ(handle->retry_config(), nullptr);  // the original is unchanged
  server().add_route(wire::error(kChat, {{"status", 429}, {"times", 2}}));
  server().add_route(wire::chat_completion(kChat, {{"content", "through the handle"}}));
  auto answer = complete(*retrying);
  ASSERT_TRUE(answer) << summary(answer.error());
  EXPECT_EQ(answer->content, "through the handle");
  // Two 429 replies and the success; the plain call's request was cleared by the reset.
  EXPECT_EQ(chat_requests(), 3u);
}

}  // namespace
}  // namespace travik::llm::decorators
