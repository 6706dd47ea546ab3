// Cost of each decorator layer per complete() call, in µs over the bare model it wraps, in one run: a retry
// decorator whose first attempt succeeds, a cache hit, a three-layer stack of pass-through native middlewares,
// a usage recorder with a dropping emitter and a fallback whose first model answers. The bare model answers a
// fixed response in-process, so what is left is the layer's own work (for the cache: hashing the request and
// copying the stored response). Requests are a 10-message conversation with one tool.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "llm/completion.h"
#include "llm/decorators/cache.h"
#include "llm/decorators/fallback.h"
#include "llm/decorators/middleware.h"
#include "llm/decorators/retry.h"
#include "llm/decorators/usage_recording.h"
#include "llm/stream_chunk.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on asio coroutine frames

namespace {

using namespace travik;
using namespace travik::llm;
using namespace travik::llm::decorators;

class FixedModel final : public CompletionModel {
 public:
  FixedModel() {
    response_.model = "fixed";
    response_.content = "A short answer of about the usual length for a chat reply, nothing more.";
    response_.usage = TokenUsage{120, 18, 138};
    response_.cost = 0.0001;
  }
  std::string model_id() const override { return "fixed"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest) override { co_return response_; }
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest) override {
    co_return std::unexpected(TravikError::unsupported("stream"));
  }

 private:
  CompletionResponse response_;
};

const CompletionRequest& request() {
  static const CompletionRequest r = [] {
    CompletionRequest built;
    built.messages.push_back(ChatMessage::system("You are a careful assistant."));
    for (int turn = 0; turn < 9; ++turn) {
      built.messages.push_back(turn % 2 == 0 ? ChatMessage::user("Question number " + std::to_string(turn) + "?")
                                             : ChatMessage::assistant("Answer number " + std::to_string(turn) + "."));
    }
    built.tools.push_back(
        ToolDefinition{"get_weather", "Current weather", Json::parse(R"({"type":"object","required":["city"]})")});
    built.temperature = 0.2f;
    return built;
  }();
  return r;
}

// Mean ns of one awaited complete() on `model`, over `calls` calls on one io_context.
double mean_call_ns(CompletionModel& model, int calls) {
  asio::io_context io;
  std::chrono::steady_clock::duration elapsed{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < calls; ++call) {
          auto answer = co_await model.complete(request());
          benchmark::DoNotOptimize(answer);
        }
        elapsed = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  io.run();
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

std::shared_ptr<CompletionModel> bare() {
  static const auto model = std::make_shared<FixedModel>();
  return model;
}

// The bare model's cost per call: best of a few batches, taken once for the whole run.
double bare_ns() {
  static const double ns = [] {
    double best = 1e300;
    for (int batch = 0; batch < 7; ++batch) best = std::min(best, mean_call_ns(*bare(), 20000));
    return best;
  }();
  return ns;
}

// Runs the benchmark loop as one coroutine and reports µs per call and µs over the bare model.
void measure(benchmark::State& state, CompletionModel& model) {
  const double floor = bare_ns();
  asio::io_context io;
  std::chrono::steady_clock::duration elapsed{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
          auto answer = co_await model.complete(request());
          benchmark::DoNotOptimize(answer);
        }
        elapsed = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  io.run();
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
  state.counters["us_per_call"] = ns / 1000.0;
  state.counters["us_over_bare"] = (ns - floor) / 1000.0;
}

void BM_Bare(benchmark::State& state) { measure(state, *bare()); }
BENCHMARK(BM_Bare);

void BM_RetryNoRetry(benchmark::State& state) {
  RetryCompletionModel model(bare(), retry::RetryConfig{});
  measure(state, model);
}
BENCHMARK(BM_RetryNoRetry);

void BM_CacheHit(benchmark::State& state) {
  CachedCompletionModel model(bare(), CacheConfig{});
  mean_call_ns(model, 1);  // stores the answer: every measured call hits
  measure(state, model);
}
BENCHMARK(BM_CacheHit);

void BM_MiddlewareThreeNative(benchmark::State& state) {
  MiddlewareStack stack;
  for (int layer = 0; layer < 3; ++layer) {
    stack.add(std::make_shared<const Middleware>([](CompletionRequest request, std::shared_ptr<CompletionModel> next) {
      return next->complete(std::move(request));
    }));
  }
  auto model = stack.apply(bare());
  measure(state, *model);
}
BENCHMARK(BM_MiddlewareThreeNative);

void BM_UsageRecording(benchmark::State& state) {
  UsageRecordingCompletionModel model(bare(), std::make_shared<NoopUsageEmitter>(), "bench");
  measure(state, model);
}
BENCHMARK(BM_UsageRecording);

void BM_FallbackFirstAnswers(benchmark::State& state) {
  FallbackModel model({bare(), bare()});
  measure(state, model);
}
BENCHMARK(BM_FallbackFirstAnswers);

}  // namespace
