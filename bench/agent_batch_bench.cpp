// The agent's overhead per iteration over the bare model call it makes, and the throughput of a batch of
// 1,000 completions at concurrency 64, both against an in-process model that answers at once, so what is
// measured is the loop and the driver themselves. Each benchmark reports its ratio to the bare call.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "llm/agent/agent.h"
#include "llm/batch/batch.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"

// g++ 12 pairs asio's awaitable frame allocator with the wrong operator delete in its own analysis and
// warns; the frames are allocated and freed by asio's matching functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace travik;
using namespace travik::llm;

constexpr std::size_t kIterations = 10;

// Asks for one tool call while the history is shorter than kIterations turns, then answers.
class InstantModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "instant"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    CompletionResponse response;
    response.model = "instant";
    response.usage = TokenUsage{10, 5, 15};
    response.cost = 0.0001;
    if (request.messages.size() < 1 + 2 * kIterations && !request.tools.empty()) {
      response.tool_calls.push_back(ToolCall{"call", "lookup", Json{{"q", "x"}}});
    } else {
      response.content = "done";
    }
    co_return response;
  }
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest) override {
    co_return fail(TravikError::unsupported("no streams"));
  }
};

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.run();
  return std::move(*out);
}

std::shared_ptr<CompletionModel> model() {
  static auto instance = std::make_shared<InstantModel>();
  return instance;
}

double bare_call_ns() {
  static const double ns = [] {
    double best = 1e300;
    for (int batch = 0; batch < 5; ++batch) {
      auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < 200; ++k) {
        benchmark::DoNotOptimize(run(model()->complete(CompletionRequest::of({ChatMessage::user("hi")}))));
      }
      best = std::min(best,
                      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 200);
    }
    return best;
  }();
  return ns;
}

void BM_BareModelCall(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(run(model()->complete(CompletionRequest::of({ChatMessage::user("hi")}))));
}
BENCHMARK(BM_BareModelCall);

void BM_AgentPerIteration(benchmark::State& state) {
  ToolDefinition definition{"lookup", "looks things up", Json{{"type", "object"}}};
  auto tool = std::make_shared<agent::FunctionTool>(definition,
                                                    [](BoxedJson arguments) -> asio::awaitable<LlmResult<ToolOutput>> {
                                                      co_return ToolOutput{std::move(arguments), std::nullopt};
                                                    });
  const double floor = bare_call_ns();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    agent::AgentConfig config;
    config.tools = {tool};
    config.max_iterations = kIterations + 1;
    auto result = run(agent::run_agent(model(), {ChatMessage::user("hi")}, config));
    benchmark::DoNotOptimize(result);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_iteration"] = ns / (kIterations + 1);
  state.counters["x_bare_call"] = ns / (kIterations + 1) / floor;
}
BENCHMARK(BM_AgentPerIteration);

void BM_Batch1000At64(benchmark::State& state) {
  const double floor = bare_call_ns();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<CompletionRequest> requests(1000, CompletionRequest::of({ChatMessage::user("hi")}));
    auto result = run(batch::run_batch(model(), std::move(requests), batch::BatchConfig{64}));
    benchmark::DoNotOptimize(result);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_request"] = ns / 1000;
  state.counters["x_bare_call"] = ns / 1000 / floor;
  state.counters["requests_per_s"] = 1000 / (ns / 1e9);
}
BENCHMARK(BM_Batch1000At64);

}  // namespace
