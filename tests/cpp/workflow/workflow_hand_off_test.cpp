// Steps whose handler is handed off to a thread of its own: they settle in order without a task, on the run's home or
// where they ended (and the loop routes their outputs there), and a step with a deadline or a concurrency limit still
// runs its handler as a task.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "base/runtime/runtime.h"
#include "events/event_types.h"
#include "base/diag/diagnostics.h"
#include "support/span_collector.h"
#include "support/workflow_fixture.h"

using namespace travik;
using namespace travik::testing;
using namespace std::chrono_literals;
using wf::Context;
using wf::StepOutput;
using wf::StepResult;
using wf::WorkflowBuilder;

namespace {

using Home = asio::strand<runtime::Executor>;

struct Counts {
  std::atomic<int> handed_off{0};
  std::atomic<int> settled_at_home{0};
  std::atomic<int> settled_away{0};
  std::atomic<int> as_task{0};
  std::atomic<int> handed_from_settling{0};      // handed off while the step before it settled, on its thread
  std::shared_ptr<diag::SpanRecord> run_caller;  // the span current where the run was started
  std::atomic<int> under_run_caller{0};          // hand-offs made with that span current, as the loop's own
};

// The step's output for `in`: the next link of the chain, or the end at `last`.
events::BoxedEvent next_of(const events::Event& in, int index, int last) {
  const Json form = in.to_json();
  const int n = (index == 0 ? form["data"]["n"] : form["n"]).get<int>() + 1;
  if (index == last) return stop(n);
  return event("E" + std::to_string(index + 1), {{"n", n}});
}

// Runs the step on a thread of its own and posts its result back onto `home`.
class ThreadHandOff final : public wf::StepHandOff {
 public:
  ThreadHandOff(Home home, int index, int last, std::shared_ptr<Counts> counts)
      : home_(std::move(home)), index_(index), last_(last), counts_(std::move(counts)) {}
  bool ready(const Context&) const override { return home_.running_in_this_thread(); }
  void hand_off(events::BoxedEvent event, Context, wf::StepDone done) const noexcept override {
    counts_->handed_off++;
    std::thread([home = home_, index = index_, last = last_, counts = counts_, event = std::move(event),
                 done = std::move(done)]() mutable {
      StepResult result = StepOutput::single(next_of(*event, index, last));
      asio::post(home, [home, counts, result = std::move(result), done = std::move(done)]() mutable {
        (home.running_in_this_thread() ? counts->settled_at_home : counts->settled_away)++;
        done(std::move(result));
      });
    }).detach();
  }

 private:
  Home home_;
  int index_, last_;
  std::shared_ptr<Counts> counts_;
};

wf::StepRegistration link(const Home& home, int index, int last, const std::shared_ptr<Counts>& counts,
                          std::size_t limit, std::optional<wf::Duration> timeout) {
  static const std::string kNames[] = {"travik::StartEvent", "E1", "E2", "E3", "E4"};
  auto registration = step(
      "s" + std::to_string(index), {events::intern_event_type(kNames[index])},
      [index, last, counts](events::BoxedEvent in, Context) -> asio::awaitable<StepResult> {
        counts->as_task++;
        co_return StepOutput::single(next_of(*in, index, last));
      },
      limit, timeout);
  registration.runs_at_home = true;
  registration.hand_off = std::make_shared<const ThreadHandOff>(home, index, last, counts);
  return registration;
}

TEST(WorkflowHandOff, HandedOffStepsSettleOnTheHomeAndOthersRunAsTasks) {
  struct Case {
    const char* label;
    std::size_t limit;
    std::optional<wf::Duration> timeout;
    bool handed_off;
  };
  const Case cases[] = {
      {"unlimited", 0, std::nullopt, true},
      {"with a deadline", 0, 30s, false},
      {"with a concurrency limit", 1, std::nullopt, false},
  };
  constexpr int kLinks = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home home = asio::make_strand(runtime::executor());
    auto counts = std::make_shared<Counts>();
    WorkflowBuilder builder("chain");
    for (int index = 0; index < kLinks; ++index)
      builder = std::move(builder).step(link(home, index, kLinks - 1, counts, c.limit, c.timeout));
    builder = std::move(builder).home(runtime::Executor(home));
    auto workflow = build(std::move(builder));
    for (int round = 0; round < 2; ++round) {
      auto result = run_workflow(*workflow, Json{{"n", 10}});
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, Json(10 + kLinks));
    }
    const int expected = c.handed_off ? 2 * kLinks : 0;
    EXPECT_EQ(counts->handed_off.load(), expected);
    EXPECT_EQ(counts->settled_at_home.load(), expected);
    EXPECT_EQ(counts->settled_away.load(), 0);
    EXPECT_EQ(counts->as_task.load(), 2 * kLinks - expected);
  }
}

// Runs the step on a thread of its own and settles it there: the loop its outputs wake goes on routing on that thread,
// and hands the next step off from there.
thread_local bool t_settling = false;

class SettleWhereItEnds final : public wf::StepHandOff {
 public:
  SettleWhereItEnds(Home home, int index, int last, std::shared_ptr<Counts> counts)
      : home_(std::move(home)), index_(index), last_(last), counts_(std::move(counts)) {}
  bool ready(const Context&) const override { return home_.running_in_this_thread() || t_settling; }
  void hand_off(events::BoxedEvent event, Context, wf::StepDone done) const noexcept override {
    counts_->handed_off++;
    if (t_settling) counts_->handed_from_settling++;
    if (diag::current_span() == counts_->run_caller) counts_->under_run_caller++;
    std::thread([index = index_, last = last_, event = std::move(event), done = std::move(done)]() mutable {
      StepResult result = StepOutput::single(next_of(*event, index, last));
      t_settling = true;
      done(std::move(result));
      t_settling = false;
    }).detach();
  }

 private:
  Home home_;
  int index_, last_;
  std::shared_ptr<Counts> counts_;
};

TEST(WorkflowHandOff, AStepSettledWhereItEndedHasItsOutputsRoutedThere) {
  constexpr int kLinks = 4;
  Home home = asio::make_strand(runtime::executor());
  auto counts = std::make_shared<Counts>();
  WorkflowBuilder builder("chain");
  for (int index = 0; index < kLinks; ++index) {
    auto registration = link(home, index, kLinks - 1, counts, 0, std::nullopt);
    registration.hand_off = std::make_shared<const SettleWhereItEnds>(home, index, kLinks - 1, counts);
    builder = std::move(builder).step(std::move(registration));
  }
  builder = std::move(builder).home(runtime::Executor(home));
  auto workflow = build(std::move(builder));
  travik::testing::SpanCollector collector;
  {
    diag::Span caller(diag::Level::info, "t", "caller");
    counts->run_caller = caller.record_ptr();
    for (int round = 0; round < 3; ++round) {
      auto result = run_workflow(*workflow, Json{{"n", 10}});
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, Json(10 + kLinks));
    }
  }
  // The first link of each run is handed off from the home; every later one from the thread the link before it
  // ended on, inside its settling, with the loop's own spans current there, not that thread's.
  EXPECT_EQ(counts->handed_off.load(), 3 * kLinks);
  EXPECT_EQ(counts->handed_from_settling.load(), 3 * (kLinks - 1));
  EXPECT_EQ(counts->under_run_caller.load(), 3 * kLinks);
  EXPECT_EQ(counts->as_task.load(), 0);
}

}  // namespace
