// Pipeline overhead: a pipeline of 100 trivial one-step workflow stages and a parallel stage of width 100,
// each beside the same 100 workflows run directly (one after another, or all started then awaited). The
// difference per stage is the pipeline's own cost: progress, forwarders, stage results, control checks.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "events/builtin_events.h"
#include "events/event_types.h"
#include "pipeline/pipeline.h"
#include "workflow/context.h"
#include "workflow/workflow.h"

namespace {

using namespace travik;
namespace wf = travik::workflow;
namespace pl = travik::pipeline;

// Compares running 100 one-step workflows directly with running them as pipeline stages, both in
// sequence and in parallel. All four benchmarks use the workflow from trivial(), built once before
// the loop, and finish with report(), so their per-stage figures can be set side by side. This
// constant sets both the number of workflows per iteration and the divisor in report(), which must
// agree.
constexpr int kStages = 100;

// The only step accepts the start event and at once returns a stop event, so nearly all the time
// measured is machinery rather than work. The one workflow object is shared by all stages and
// runs.
std::shared_ptr<wf::Workflow> trivial() {
  return *wf::WorkflowBuilder("trivial")
              .step(wf::StepRegistration::make("s", {events::intern_event_type("travik::StartEvent")},
                                               [](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                                                 co_return wf::StepOutput::single(
                                                     std::make_unique<events::StopEvent>(Json(1)));
                                               }))
              .no_timeout()
              .build();
}

void report(benchmark::State& state) {
  // A rate divides the count by the elapsed seconds, and the inversion turns that into seconds per
  // stage. For example, 50 iterations of 100 stages in 0.1 s give 50,000 per second, inverted to
  // 0.00002 s, which the console shows as 20u.
  state.counters["us_per_stage"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStages,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Direct_Sequential(benchmark::State& state) {
  auto workflow = trivial();
  for (auto _ : state) {
    // The lambda's captures must outlive its coroutine; they do, because the temporary lambda
    // lives until block_on returns.
    runtime::block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kStages; ++i) {
        auto handler = workflow->run(Json(1));
        // Awaiting here, before the next run starts, keeps the workflows strictly one after
        // another.
        benchmark::DoNotOptimize(co_await wf::WorkflowHandler::result(std::move(*handler)));
      }
    }());
  }
  report(state);
}

void BM_Pipeline_Sequential(benchmark::State& state) {
  auto workflow = trivial();
  pl::PipelineBuilder builder("bench");
  for (int i = 0; i < kStages; ++i)
    builder = std::move(builder).stage(pl::Stage{"s" + std::to_string(i), workflow, {}, {}});
  auto pipeline = *std::move(builder).build();
  for (auto _ : state) {
    auto result = runtime::block_on(pl::PipelineHandler::result(pipeline->start(Json(1))));
    if (!result) state.SkipWithError(result.error().display().c_str());
  }
  report(state);
}

void BM_Direct_Parallel(benchmark::State& state) {
  auto workflow = trivial();
  for (auto _ : state) {
    runtime::block_on([&]() -> asio::awaitable<void> {
      std::vector<wf::WorkflowHandler> handlers;
      handlers.reserve(kStages);
      // All runs are started before the first is awaited, so they overlap; awaiting inside this
      // loop would make it sequential.
      for (int i = 0; i < kStages; ++i) handlers.push_back(std::move(*workflow->run(Json(1))));
      for (auto& handler : handlers) benchmark::DoNotOptimize(co_await wf::WorkflowHandler::result(std::move(handler)));
    }());
  }
  report(state);
}

void BM_Pipeline_Parallel(benchmark::State& state) {
  auto workflow = trivial();
  // WaitAll matches the direct version, which also waits for all 100 results.
  pl::ParallelStage fan{"fan", {}, pl::JoinStrategy::WaitAll};
  for (int i = 0; i < kStages; ++i) fan.branches.push_back(pl::Stage{"b" + std::to_string(i), workflow, {}, {}});
  auto pipeline = *pl::PipelineBuilder("bench").parallel_stage(std::move(fan)).build();
  for (auto _ : state) {
    auto result = runtime::block_on(pl::PipelineHandler::result(pipeline->start(Json(1))));
    if (!result) state.SkipWithError(result.error().display().c_str());
  }
  report(state);
}

// Wall time is used because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_Direct_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Direct_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline_Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
