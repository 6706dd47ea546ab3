// Native steps started in place by the run's loop: a step that ends at once needs no task of its own, a step
// that waits moves to the workers, steps ready together still spread over threads, and the run's end still
// reaches a step started in place.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime/runtime.h"
#include "support/workflow_fixture.h"

using namespace travik;
using namespace travik::testing;
using namespace std::chrono_literals;
using wf::Context;
using wf::StepOutput;
using wf::StepResult;
using wf::WorkflowBuilder;
using wf::WorkflowError;

namespace {

// Spins until `done()` holds or a generous limit passes; false when the limit passed.
template <class Pred>
bool spin_until(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// The lowest and highest stack address a step's handler ran at, per thread.
struct StackSpread {
  std::mutex mutex;
  std::map<std::thread::id, std::pair<std::uintptr_t, std::uintptr_t>> seen;
  void note() {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::lock_guard lock(mutex);
    auto [entry, fresh] = seen.try_emplace(std::this_thread::get_id(), here, here);
    if (fresh) return;
    entry->second.first = std::min(entry->second.first, here);
    entry->second.second = std::max(entry->second.second, here);
  }
  std::uintptr_t widest() {
    std::lock_guard lock(mutex);
    std::uintptr_t out = 0;
    for (const auto& [thread, range] : seen) out = std::max(out, range.second - range.first);
    return out;
  }
};

}  // namespace

// Each step's output is routed by the loop after the step has returned, so a long chain of steps that end
// at once never nests one step's call inside another's.
TEST(WorkflowInPlace, LongChainOfStepsThatEndAtOnceRunsOnAFlatStack) {
  constexpr int kLength = 100000;
  auto spread = std::make_shared<StackSpread>();
  auto workflow = build(WorkflowBuilder("long")
                            .step(step("first", {"travik::StartEvent"},
                                       [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         co_return StepOutput::single(event("Next", {{"i", 1}}));
                                       }))
                            .step(step("next", {"Next"},
                                       [spread](events::BoxedEvent in, Context) -> asio::awaitable<StepResult> {
                                         spread->note();
                                         const int i = in->to_json()["i"].get<int>();
                                         if (i == kLength) co_return StepOutput::single(stop(i));
                                         co_return StepOutput::single(event("Next", {{"i", i + 1}}));
                                       }))
                            .no_timeout()
                            .auto_publish_events(false));
  auto result = run_workflow(*workflow);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, Json(kLength));
  EXPECT_LT(spread->widest(), 64u * 1024u);
}

// A step started in place that waits goes on on the workers: while it keeps its thread busy, the loop still
// routes the event it sent and runs the step that takes it.
TEST(WorkflowInPlace, StepThatWaitsLeavesTheLoopFree) {
  auto fast_ran = std::make_shared<std::atomic<bool>>(false);
  auto workflow = build(WorkflowBuilder("hand-off")
                            .step(relay("start", "travik::StartEvent", [](const Json&) { return event("Slow"); }))
                            .step(step("slow", {"Slow"},
                                       [fast_ran](events::BoxedEvent, Context ctx) -> asio::awaitable<StepResult> {
                                         co_await runtime::sleep_for(1ms);
                                         co_await ctx.send_event(event("Fast"));
                                         // Busy, not waiting: only a loop that is free to run "fast" elsewhere ends
                                         // this.
                                         const bool seen = spin_until([&] { return fast_ran->load(); });
                                         co_return StepOutput::single(stop(seen));
                                       }))
                            .step(step("fast", {"Fast"},
                                       [fast_ran](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         fast_ran->store(true);
                                         co_return StepOutput::none();
                                       }))
                            .timeout(30s));
  auto result = run_workflow(*workflow);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, Json(true));
}

// Steps that keep their thread busy without ever waiting still spread over the workers once the loop has
// run one of them in place.
TEST(WorkflowInPlace, StepsReadyTogetherRunOnSeveralThreads) {
  constexpr int kWidth = 8;
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> finished{0};
    std::size_t count() {
      std::lock_guard lock(mutex);
      return threads.size();
    }
  };
  auto seen = std::make_shared<Seen>();
  auto workflow = build(WorkflowBuilder("busy-fan")
                            .step(step("split", {"travik::StartEvent"},
                                       [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         std::vector<events::BoxedEvent> items;
                                         for (int k = 0; k < kWidth; ++k) items.push_back(event("Item"));
                                         co_return StepOutput::multiple(std::move(items));
                                       }))
                            .step(step("work", {"Item"},
                                       [seen](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         const auto until = std::chrono::steady_clock::now() + 20ms;
                                         while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
                                         {
                                           std::lock_guard lock(seen->mutex);
                                           seen->threads.insert(std::this_thread::get_id());
                                         }
                                         if (++seen->finished == kWidth)
                                           co_return StepOutput::single(stop(seen->count() > 1));
                                         co_return StepOutput::none();
                                       }))
                            .timeout(30s));
  auto result = run_workflow(*workflow);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, Json(true));
}

// The run's end reaches a step that was started in place and then waits: its wait is cancelled.
TEST(WorkflowInPlace, RunEndCancelsAStepStartedInPlace) {
  struct Case {
    std::string name;
    bool abort;  // otherwise the run's deadline ends it
    WorkflowError::Kind kind;
  };
  const std::vector<Case> cases = {{"deadline", false, WorkflowError::Kind::Timeout},
                                   {"abort", true, WorkflowError::Kind::Aborted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto builder = WorkflowBuilder("stuck").step(
        step("wait", {"travik::StartEvent"},
             [started, cancelled](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
               started->store(true);
               const bool slept = co_await runtime::sleep_for(1h);
               if (!slept) cancelled->store(true);
               co_return StepOutput::none();
             }));
    builder = c.abort ? std::move(builder).no_timeout() : std::move(builder).timeout(20ms);
    auto workflow = build(std::move(builder));
    auto outcome = block([&]() -> asio::awaitable<Result<wf::WorkflowResult, WorkflowError>> {
      auto handler = std::move(*workflow->run(Json::object()));
      if (c.abort) {
        while (!started->load()) co_await runtime::sleep_for(1ms);
        EXPECT_TRUE(handler.abort());
      }
      co_return co_await wf::WorkflowHandler::result(std::move(handler));
    }());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_TRUE(spin_until([&] { return cancelled->load(); }));
  }
}

// Steps started in place share one runner between steps; a runner whose step waited is let go. Whichever
// way a run ends, nothing of it stays parked: once the run and its workflow are dropped, what the steps hold
// is freed.
TEST(WorkflowInPlace, NothingOfARunStaysParkedAfterItEnds) {
  struct Case {
    std::string name;
    bool wait_in_middle;  // the middle step waits once, so its runner is let go
    bool fail;            // the last step fails instead of stopping the run
  };
  const std::vector<Case> cases = {
      {"at once", false, false}, {"a step waits", true, false}, {"a step waits, then one fails", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    {
      auto workflow = build(
          WorkflowBuilder("release")
              .step(relay("first", "travik::StartEvent", [](const Json&) { return event("Mid"); }))
              .step(step("mid", {"Mid"},
                         [held, wait = c.wait_in_middle](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                           if (wait) co_await runtime::sleep_for(1ms);
                           co_return StepOutput::single(event("Last", {{"n", *held}}));
                         }))
              .step(step("last", {"Last"},
                         [fail = c.fail](events::BoxedEvent in, Context) -> asio::awaitable<StepResult> {
                           if (fail) co_return travik::fail(WorkflowError::other("no"));
                           co_return StepOutput::single(stop(in->to_json()["n"]));
                         }))
              .timeout(30s));
      held.reset();
      auto result = run_workflow(*workflow);
      EXPECT_EQ(bool(result), !c.fail);
      if (result) {
        EXPECT_EQ(*result, Json(7));
      }
    }
    EXPECT_TRUE(spin_until([&] { return watch.expired(); }));
  }
}
