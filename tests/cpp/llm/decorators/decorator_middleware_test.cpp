// The middleware stack: the first layer added is outermost, callable layers see and change requests and
// responses, streams skip callable layers, retry and cache layers act as their decorators, and each apply()
// builds its own caches. Also the retry stack's precedence.
#include "llm/decorators/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/retry/retry_stack.h"
#include "support/chat_provider.h"
#include "support/scripted_model.h"

namespace travik::llm::decorators {
namespace {

using testing::complete;
using testing::ScriptedModel;

// Records "<name> in" before forwarding and "<name> out" after, and tags the response's content.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

std::shared_ptr<const Middleware> tracing(std::string name, std::shared_ptr<Trace> trace) {
  return std::make_shared<const Middleware>(
      [name, trace](CompletionRequest request,
                    std::shared_ptr<CompletionModel> next) -> asio::awaitable<LlmResult<CompletionResponse>> {
        trace->add(name + " in");
        request.messages.push_back(ChatMessage::user("via " + name));
        auto answer = co_await next->complete(std::move(request));
        trace->add(name + " out");
        if (answer) answer->content = *answer->content + " <" + name;
        co_return answer;
      });
}

TEST(DecoratorMiddleware, TheFirstLayerAddedIsOutermost) {
  auto trace = std::make_shared<Trace>();
  MiddlewareStack stack;
  for (const char* name : {"A", "B", "C"}) stack.add(tracing(name, trace));
  EXPECT_EQ(stack.size(), 3u);
  auto inner = std::make_shared<ScriptedModel>("base");
  auto model = stack.apply(inner);

  auto answer = complete(*model);
  ASSERT_TRUE(answer);
  EXPECT_EQ(trace->lines, (std::vector<std::string>{"A in", "B in", "C in", "C out", "B out", "A out"}));
  EXPECT_EQ(answer->content, "ok from base <C <B <A");
  const auto requests = inner->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0].messages;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], ChatMessage::user("via A"));
  EXPECT_EQ(seen[3], ChatMessage::user("via C"));
  EXPECT_EQ(model->model_id(), "base");
}

TEST(DecoratorMiddleware, StreamsSkipCallableLayers) {
  auto trace = std::make_shared<Trace>();
  MiddlewareStack stack;
  stack.add(tracing("A", trace));
  auto inner = std::make_shared<ScriptedModel>("base");
  auto model = stack.apply(inner);
  ASSERT_TRUE(testing::open_stream(*model));
  EXPECT_TRUE(trace->lines.empty());
  EXPECT_EQ(inner->requests(), std::vector{testing::hello()});
}

TEST(DecoratorMiddleware, AnEmptyStackReturnsTheModelItself) {
  MiddlewareStack stack;
  auto inner = std::make_shared<ScriptedModel>("base");
  EXPECT_EQ(stack.apply(inner), inner);
  EXPECT_EQ(stack.size(), 0u);
}

// Retry added first, cache second: a hit returns without reaching the retry loop's model, and a failing
// model is retried around each cache miss.
TEST(DecoratorMiddleware, RetryOutsideCacheRetriesMissesAndServesHits) {
  retry::RetryConfig retry;
  retry.initial_delay_ms = 0;
  retry.jitter = false;
  MiddlewareStack stack;
  stack.add(retry);
  stack.add(CacheConfig{});
  auto inner = std::make_shared<ScriptedModel>(
      "base", std::vector<ScriptedModel::Outcome>{std::unexpected(TravikError::rate_limit(0))});
  auto model = stack.apply(inner);
  ASSERT_TRUE(complete(*model));
  EXPECT_EQ(inner->completes, 2);  // one failure, retried through the cache's miss
  ASSERT_TRUE(complete(*model));
  EXPECT_EQ(inner->completes, 2);  // served by the cache

  auto second_chain = stack.apply(inner);  // a new, empty cache
  ASSERT_TRUE(complete(*second_chain));
  EXPECT_EQ(inner->completes, 3);
}

TEST(DecoratorMiddleware, LayersAddedLaterDoNotChangeBuiltModels) {
  auto trace = std::make_shared<Trace>();
  MiddlewareStack stack;
  stack.add(tracing("A", trace));
  auto model = stack.apply(std::make_shared<ScriptedModel>("base"));
  stack.add(tracing("B", trace));
  ASSERT_TRUE(complete(*model));
  EXPECT_EQ(trace->lines, (std::vector<std::string>{"A in", "A out"}));
}

TEST(DecoratorMiddleware, ACallableMayAnswerWithoutTheModelOrFail) {
  auto short_circuit = std::make_shared<const Middleware>(
      [](CompletionRequest, std::shared_ptr<CompletionModel>) -> asio::awaitable<LlmResult<CompletionResponse>> {
        co_return std::unexpected(TravikError::provider("middleware", "refused"));
      });
  auto inner = std::make_shared<ScriptedModel>("base");
  MiddlewareModel model(short_circuit, inner);
  auto answer = complete(model);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), TravikError::provider("middleware", "refused").display());
  EXPECT_EQ(inner->completes, 0);
}

// No lock is held while a layer runs: a layer may use the stack that built it, and a layer under a cache may call
// back into that same cache, without deadlocking.
TEST(DecoratorMiddleware, LayersMayReenterTheStackAndTheCacheAboveThem) {
  auto stack = std::make_shared<MiddlewareStack>();
  auto outer = std::make_shared<std::shared_ptr<CompletionModel>>();
  auto reentrant = std::make_shared<const Middleware>(
      // The stack holds this layer, so the layer holds the stack weakly.
      [weak_stack = std::weak_ptr(stack), outer](
          CompletionRequest request,
          std::shared_ptr<CompletionModel> next) -> asio::awaitable<LlmResult<CompletionResponse>> {
        if (request.messages.size() == 1) {
          auto stack = weak_stack.lock();
          auto rebuilt = stack->apply(next);  // takes the stack's lock
          EXPECT_EQ(stack->size(), 2u);
          auto nested = request;
          nested.messages.push_back(ChatMessage::user("nested"));
          auto inner_answer = co_await (*outer)->complete(std::move(nested));  // through the cache again
          if (!inner_answer) co_return inner_answer;
        }
        co_return co_await next->complete(std::move(request));
      });
  stack->add(CacheConfig{});
  stack->add(reentrant);
  auto inner = std::make_shared<ScriptedModel>("base");
  *outer = stack->apply(inner);
  ASSERT_TRUE(complete(**outer));
  EXPECT_EQ(inner->completes, 2);
  outer->reset();  // break the cycle through the callable
}

TEST(DecoratorRetryStack, ResolvesTheMostSpecificScopeWhole) {
  auto with_retries = [](std::uint32_t n) {
    retry::RetryConfig config;
    config.max_retries = n;
    return config;
  };
  retry::RetryStack stack;
  EXPECT_EQ(stack.resolve(), retry::RetryConfig{});
  stack.provider = with_retries(1);
  stack.pipeline = with_retries(2);
  EXPECT_EQ(stack.resolve().max_retries, 2u);
  stack.step = with_retries(0);  // a zero policy still wins: taken whole, never merged
  EXPECT_EQ(stack.resolve(), with_retries(0));
  EXPECT_EQ(stack.resolve(with_retries(9)).max_retries, 9u);
  stack.step.reset();
  stack.workflow = with_retries(4);
  EXPECT_EQ(stack.resolve().max_retries, 4u);
}

}  // namespace
}  // namespace travik::llm::decorators
