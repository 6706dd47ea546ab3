// Workflow engine throughput: events per second through a chain of native no-op steps and through a
// fan-out/fan-in of width 1,000 (the per-step overhead is the inverse of the chain's rate), and writing and
// reading a snapshot that holds 1 MB of state.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "events/builtin_events.h"
#include "events/event_types.h"
#include "workflow/context.h"
#include "workflow/workflow.h"

namespace {

using namespace travik;
namespace wf = travik::workflow;

// Times workflows whose steps only pass events on, and conversions of snapshots with fixed
// content. Each workflow or snapshot is built before the timed loop, so the loop measures runs or
// conversions alone. The workflow benchmarks go through run_once, which blocks until the run has a
// result. Their event counts are worked out by hand from the shape of the graph, so a change to a
// graph needs a matching change to its count.
events::BoxedEvent named(std::string_view type) {
  return std::make_unique<events::DynamicEvent>(std::string(type), Json());
}

// Step i accepts event type "E{i}" and emits "E{i+1}"; the last one stops the run.
std::shared_ptr<wf::Workflow> chain(int length, bool publish) {
  wf::WorkflowBuilder builder("chain");
  for (int i = 0; i < length; ++i) {
    // With a length of 3, s0 turns the start event into E1, s1 turns E1 into E2, and s2 takes E2
    // and stops the run.
    const std::string accepts = i == 0 ? "travik::StartEvent" : "E" + std::to_string(i);
    const std::string next = "E" + std::to_string(i + 1);
    const bool last = i + 1 == length;
    builder = std::move(builder).step(
        wf::StepRegistration::make("s" + std::to_string(i), {events::intern_event_type(accepts)},
                                   [next, last](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                                     if (last)
                                       co_return wf::StepOutput::single(std::make_unique<events::StopEvent>(Json()));
                                     co_return wf::StepOutput::single(named(next));
                                   }));
  }
  return *std::move(builder).no_timeout().auto_publish_events(publish).build();
}

std::shared_ptr<wf::Workflow> fan(int width) {
  // Shared by the split and gather steps, whose closures keep the counter alive after this
  // function returns.
  auto done = std::make_shared<std::atomic<int>>(0);
  auto workflow =
      wf::WorkflowBuilder("fan")
          .step(wf::StepRegistration::make(
              "split", {"travik::StartEvent"},
              [width, done](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                // The same workflow is run once per iteration, so the count left by the previous
                // run must be cleared before any Item goes out. Otherwise gather would start at
                // width, never equal it again and never stop the run. It also means that runs of
                // one workflow must not overlap.
                done->store(0);
                std::vector<events::BoxedEvent> items;
                items.reserve(width);
                for (int k = 0; k < width; ++k) items.push_back(named("Item"));
                co_return wf::StepOutput::multiple(std::move(items));
              }))
          .step(wf::StepRegistration::make("work", {"Item"},
                                           [](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                                             co_return wf::StepOutput::single(named("Done"));
                                           }))
          .step(wf::StepRegistration::make(
              "gather", {"Done"},
              [width, done](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                // The atomic increment gives each call its own number, so just one call sees width
                // and stops the run, even if calls overlap.
                if (++*done == width) co_return wf::StepOutput::single(std::make_unique<events::StopEvent>(Json()));
                co_return wf::StepOutput::none();
              }))
          .no_timeout()
          .auto_publish_events(false)
          .build();
  return *workflow;
}

void run_once(const wf::Workflow& workflow) {
  // The coroutine uses the closure's captures, and the temporary closure lives until the end of
  // this full expression, which covers the whole of block_on.
  auto ok = runtime::block_on([&]() -> asio::awaitable<bool> {
    auto handler = workflow.run(Json::object());
    auto result = co_await wf::WorkflowHandler::result(std::move(*handler));
    co_return result.has_value();
  }());
  // A failed run ends the program, so its time does not enter the figures.
  if (!ok) std::abort();
}

void BM_ChainOfNoOpSteps(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  auto workflow = chain(length, state.range(1) != 0);
  for (auto _ : state) run_once(*workflow);
  // Events routed per run: the start event, one per step but the last, and the stop event.
  const auto events = static_cast<double>(length + 1);
  // The library multiplies this per-run count by the iterations and divides by the elapsed time:
  // 1,001 events in a 2 ms run give 500,500 per second, and the inverted counter below gives about
  // 2 microseconds.
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsIterationInvariantRate);
  // Printed as a time: seconds per routed event, the per-step overhead.
  state.counters["per_step"] =
      benchmark::Counter(events, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The second argument turns event publishing off or on. Wall-clock time is used because the CPU
// time of the calling thread would leave out work done on other threads.
BENCHMARK(BM_ChainOfNoOpSteps)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOutFanIn(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  auto workflow = fan(width);
  for (auto _ : state) run_once(*workflow);
  // One start event, width Items, width Dones and one stop event: 2,002 for a width of 1,000.
  const auto events = static_cast<double>(2 * width + 2);
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["per_step"] =
      benchmark::Counter(events, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FanOutFanIn)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

wf::WorkflowSnapshot megabyte_snapshot(bool as_bytes) {
  wf::WorkflowSnapshot snapshot;
  snapshot.workflow_name = "bench";
  snapshot.run_id = Uuid::new_v4();
  snapshot.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (as_bytes) {
    snapshot.context_state["blob"] = wf::StateValue::of_bytes(std::vector<std::uint8_t>(1 << 20, 0xab));
  } else {
    Json rows = Json::array();
    // Each inner pair starts with a string, so nlohmann builds an object, not a nested array. A
    // row is about 63 characters with its comma, and 16,384 of them come to some 1.03 million.
    for (int k = 0; k < 16384; ++k) rows.push_back({{"id", k}, {"text", std::string(40, 'x')}});
    snapshot.context_state["rows"] = wf::StateValue::of_json(std::move(rows));  // about 1 MB of JSON text
  }
  return snapshot;
}

void BM_SnapshotJsonWrite(benchmark::State& state) {
  auto snapshot = megabyte_snapshot(false);
  std::size_t size = 0;
  for (auto _ : state) size = snapshot.to_json()->size();
  // Throughput is counted in encoded bytes, so formats that encode the same state to different
  // sizes are better compared by time than by bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SnapshotJsonWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotJsonRead(benchmark::State& state) {
  auto text = *megabyte_snapshot(false).to_json();
  // DoNotOptimize keeps the compiler from dropping a parse whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(wf::WorkflowSnapshot::from_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotJsonRead)->Unit(benchmark::kMillisecond);

void BM_SnapshotMsgpackWrite(benchmark::State& state) {
  // Argument 0 selects the JSON rows and 1 the single blob of 1,048,576 bytes.
  auto snapshot = megabyte_snapshot(state.range(0) != 0);
  std::size_t size = 0;
  for (auto _ : state) size = snapshot.to_msgpack()->size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SnapshotMsgpackWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotMsgpackRead(benchmark::State& state) {
  auto bytes = *megabyte_snapshot(state.range(0) != 0).to_msgpack();
  for (auto _ : state) benchmark::DoNotOptimize(wf::WorkflowSnapshot::from_msgpack(bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SnapshotMsgpackRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
