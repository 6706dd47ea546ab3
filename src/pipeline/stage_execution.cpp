// Sequential and parallel stage execution.
#include "pipeline/stage_execution.h"

#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <mutex>

#include "base/diag/diagnostics.h"
#include "base/runtime/describe.h"
#include "base/runtime/arrivals.h"
#include "base/runtime/task_group.h"
#include "events/builtin_events.h"
#include "pipeline/pipeline_spans.h"

namespace travik::pipeline {

namespace {

// A deadline far enough to stand for "never" when the limit would overflow the clock.
constexpr Duration kMaxWait = std::chrono::seconds(946'080'000);

// A spawned forwarder: awaited to its end, given a grace period, cancelled, or left to run on alone.
class ForwarderTask {
 public:
  // The task starts at once, and its completion handler captures the shared slot rather than this
  // object, because a ForwarderTask may move (a growing vector of them) or be destroyed before the
  // task ends.
  explicit ForwarderTask(asio::awaitable<ForwardedTotals> task) : slot_(std::make_shared<Slot>()) {
    handle_ = runtime::spawn(std::move(task), [slot = slot_](runtime::Outcome<ForwardedTotals> outcome) {
      std::lock_guard lock(slot->mutex);
      slot->done = true;
      if (outcome) slot->totals = *outcome;
      // The parked waiter's done flag is its claim: completion and withdraw both test and set it
      // under the slot's mutex, so a waiter that has withdrawn is not resumed here.
      if (slot->parked && !slot->parked->done) {
        slot->parked->done = true;
        slot->parked->resume({});
      }
      slot->parked.reset();
    });
  }
  void cancel() const { handle_.cancel(); }

  // The totals, or nullopt when the task failed or was cancelled.
  asio::awaitable<std::optional<ForwardedTotals>> join() const {
    auto slot = slot_;
    // Checking done and storing the waiter happen under one lock. Otherwise the task could finish
    // between the two steps and the waiter would sleep on with nobody left to resume it. The slot
    // holds one waiter, so joins of the same task must not overlap.
    auto enqueue = [&](const runtime::detail::ParkedPtr& parked) {
      std::lock_guard lock(slot->mutex);
      if (slot->done) {
        parked->done = true;
        parked->resume({});
        return;
      }
      slot->parked = parked;
    };
    // Returns false when completion has already claimed the waiter, and true when the claim is
    // taken here and completion will find nobody to wake.
    auto withdraw = [slot](const runtime::detail::ParkedPtr& parked) {
      std::lock_guard lock(slot->mutex);
      if (parked->done) return false;
      parked->done = true;
      slot->parked.reset();
      return true;
    };
    co_await runtime::detail::park(enqueue, withdraw);
    std::lock_guard lock(slot->mutex);
    co_return slot->totals;
  }

 private:
  struct Slot {
    std::mutex mutex;
    bool done = false;
    std::optional<ForwardedTotals> totals;
    runtime::detail::ParkedPtr parked;
  };
  std::shared_ptr<Slot> slot_;
  runtime::TaskHandle handle_;
};

// Only requests cancellation and does not wait, so the error paths that use it return without
// collecting totals.
void cancel_all(const std::vector<ForwarderTask>& forwarders) {
  for (const auto& forwarder : forwarders) forwarder.cancel();
}

// The run's outcome, or nullopt when the limit passed first (the handler is dropped, aborting the run).
asio::awaitable<std::optional<Result<workflow::WorkflowResult, workflow::WorkflowError>>> await_run(
    workflow::WorkflowHandler handler, std::optional<Duration> limit) {
  if (!limit) co_return co_await workflow::WorkflowHandler::result(std::move(handler));
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other. Index 0 means the run ended within the limit,
  // though the Result it carries may still be an error.
  auto raced = co_await (workflow::WorkflowHandler::result(std::move(handler)) || sleep_until_deadline(*limit));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

asio::awaitable<Json> stage_input(const Stage& stage, const PipelineState& state) {
  if (stage.input_mapper) co_return co_await (*stage.input_mapper)(state);
  co_return state.last_output();
}

// Condition, input, start, forward, await, in that order. A false condition returns before the
// input mapper is called or a workflow started. The context lives in this coroutine's frame, which
// keeps the state reference valid across suspensions.
asio::awaitable<Result<StageOutcome, PipelineError>> run_sequential(Stage stage, StageContext context,
                                                                    const diag::Span& span) {
  const auto& state = *context.state;
  if (stage.condition && !co_await (*stage.condition)(state)) {
    {
      diag::Entered in(span);
      TRAVIK_INFO(kDiagTarget, "stage skipped (condition false)", diag::field("stage", stage.name));
    }
    co_return StageOutcome{true, Json(), {}, 0.0};
  }
  Json input = co_await stage_input(stage, state);
  // The lambda confines the entered span to the synchronous start call, so it is left again before
  // the coroutine next suspends.
  auto handler = [&] {
    diag::Entered in(span);  // the run's own spans open under the stage's
    return stage.workflow->run_with_registry(std::move(input), context.registry, context.retry_config);
  }();
  if (!handler) co_return fail(PipelineError::workflow(std::move(handler.error())));
  // The run's stream was subscribed before the run started, so no early event is missed.
  ForwarderTask forwarder(forward_stage_events(stage.name, std::move(*handler->stream_events()), context.events));
  // Two layers come back: an empty optional means the time limit passed, while a filled one holds
  // the run's own success or error.
  auto outcome = co_await await_run(std::move(*handler), context.timeout_per_stage);
  if (!outcome) {
    forwarder.cancel();
    co_return fail(
        PipelineError::stage_failed(stage.name, workflow::WorkflowError::timeout(*context.timeout_per_stage)));
  }
  if (!*outcome) {
    forwarder.cancel();
    co_return fail(PipelineError::stage_failed(stage.name, std::move(outcome->error())));
  }
  // After a successful run the forwarder is awaited without a limit, so its totals are complete.
  // If it failed, usage and cost keep their zero defaults and the stage still succeeds.
  auto totals = co_await forwarder.join();
  StageOutcome done{false, run_output(*(*outcome)->event), {}, 0.0};
  if (totals) {
    done.usage = totals->usage;
    done.cost_usd = totals->cost_usd;
  }
  co_return done;
}

// The name travels with the result because branches are received in finishing order, which says
// nothing about their position in the stage.
struct BranchOutcome {
  std::string name;
  Result<workflow::WorkflowResult, workflow::WorkflowError> result;
};

// Branch runners that finished, in the order they finished (error: a runner task's own failure).
using FinishedBranches = runtime::Arrivals<Result<BranchOutcome, std::string>>;

// Folds a timeout into the branch's own error, so the parallel stage handles both alike. The limit
// is counted for each branch separately and is dereferenced only after a timeout, which cannot
// happen without one.
asio::awaitable<BranchOutcome> run_branch(std::string name, workflow::WorkflowHandler handler,
                                          std::optional<Duration> limit) {
  auto outcome = co_await await_run(std::move(handler), limit);
  if (!outcome) co_return BranchOutcome{std::move(name), fail(workflow::WorkflowError::timeout(*limit))};
  co_return BranchOutcome{std::move(name), std::move(*outcome)};
}

void add_totals(StageOutcome& outcome, const std::optional<ForwardedTotals>& totals) {
  if (!totals) return;
  outcome.usage = outcome.usage.add(totals->usage);
  outcome.cost_usd += totals->cost_usd;
}

// When the 50 ms pass first, only the wait is given up, not the forwarder, and its totals are left
// out of the stage's sum.
asio::awaitable<std::optional<ForwardedTotals>> join_with_grace(const ForwarderTask& forwarder) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (forwarder.join() || sleep_until_deadline(std::chrono::milliseconds(50)));
  if (raced.index() == 0) co_return std::get<0>(raced);
  co_return std::nullopt;  // still running: left to end on its own
}

asio::awaitable<Result<StageOutcome, PipelineError>> run_parallel(ParallelStage stage, StageContext context,
                                                                  const diag::Span& span) {
  const auto& state = *context.state;
  // Shared with the completion callbacks, so a branch that ends after this coroutine has returned
  // still has a queue to push to.
  auto join = std::make_shared<FinishedBranches>();
  std::vector<ForwarderTask> forwarders;
  runtime::TaskGroup runners;  // dropping it cancels the branches still running
  std::size_t started = 0;
  for (const auto& branch : stage.branches) {
    // Conditions and mappers are awaited one branch at a time, while branches started earlier are
    // already running. A branch whose condition is false is not counted in started and gets no key
    // in the output.
    if (branch.condition && !co_await (*branch.condition)(state)) continue;
    Json input = co_await stage_input(branch, state);
    auto handler = [&] {
      diag::Entered in(span);
      return branch.workflow->run_with_registry(std::move(input), context.registry, context.retry_config);
    }();
    if (!handler) {
      // The runners stop when their group is destroyed on return, but the forwarders are outside
      // that group and need cancelling by hand.
      cancel_all(forwarders);
      co_return fail(PipelineError::stage_failed(stage.name + "::" + branch.name, std::move(handler.error())));
    }
    forwarders.emplace_back(
        forward_branch_events(stage.name, branch.name, std::move(*handler->stream_events()), context.events));
    // Success and runner failure both push one entry, which is what lets WaitAll expect as many
    // arrivals as branches started.
    runners.spawn(run_branch(branch.name, std::move(*handler), context.timeout_per_stage),
                  [join](runtime::Outcome<BranchOutcome> outcome) {
                    if (outcome) join->push(std::move(*outcome));
                    else join->push(fail(runtime::describe(outcome.error())));
                  });
    ++started;
  }

  StageOutcome done;
  if (stage.join_strategy == JoinStrategy::WaitAll) {
    done.output = Json::object();
    // The first failure to arrive ends the stage without waiting for the rest. With no branch
    // started the loop is passed over and the output stays an empty object.
    for (std::size_t seen = 0; seen < started; ++seen) {
      auto finished = co_await join->next();
      if (!finished) {
        cancel_all(forwarders);
        co_return fail(PipelineError::stage_failed(stage.name, std::move(finished.error())));
      }
      if (!finished->result) {
        cancel_all(forwarders);
        co_return fail(
            PipelineError::stage_failed(stage.name + "::" + finished->name, std::move(finished->result.error())));
      }
      done.output[finished->name] = run_output(*finished->result->event);
    }
    // Totals are gathered once all runs have succeeded. A forwarder without totals adds nothing:
    // costs of 0.02, none and 0.03 sum to 0.05.
    for (const auto& forwarder : forwarders) add_totals(done, co_await forwarder.join());
    co_return done;
  }

  // FirstCompletes: the first branch to finish decides; the others are cancelled.
  std::optional<PipelineError> failure;
  // With nothing started no arrival would ever come, so the wait is skipped and the output is
  // null.
  if (started == 0) {
    done.output = Json();
  } else {
    auto first = co_await join->next();
    // The other branches are cancelled even when the first arrival is a failure: a later success
    // does not replace it.
    runners.cancel();
    if (!first) {
      failure = PipelineError::stage_failed(stage.name, std::move(first.error()));
    } else if (!first->result) {
      failure = PipelineError::stage_failed(stage.name + "::" + first->name, std::move(first->result.error()));
    } else {
      done.output = Json::object();
      done.output[first->name] = run_output(*first->result->event);
    }
  }
  // Forwarders of cancelled branches count too if they finish in time. They are waited for in
  // turn, so three slow ones can add about 150 ms. A failure is held back until this is done.
  for (const auto& forwarder : forwarders) add_totals(done, co_await join_with_grace(forwarder));
  if (failure) co_return fail(std::move(*failure));
  co_return done;
}
}  // namespace

asio::awaitable<bool> sleep_until_deadline(Duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Limits up to 946,080,000 seconds (10,950 days) are used unchanged and longer ones are cut to
  // that, since adding them to the current time could overflow. A cancelled wait throws, so true
  // is returned only on expiry.
  timer.expires_after(std::min(limit, kMaxWait));
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

Json run_output(const events::Event& terminal) {
  if (const auto* stop = events::event_cast<events::StopEvent>(terminal)) return stop->result.get();
  return terminal.to_json();
}

asio::awaitable<Result<StageOutcome, PipelineError>> execute_stage(PipelineStage stage, StageContext context) {
  // The runners take the span by reference. It lives in this frame, which stays until the awaited
  // runner has finished.
  const auto span = open_stage_kind_span(context.stage_span, stage);
  if (auto* sequential = std::get_if<Stage>(&stage)) {
    co_return co_await run_sequential(std::move(*sequential), context, span);
  }
  co_return co_await run_parallel(std::move(std::get<ParallelStage>(stage)), std::move(context), span);
}

}  // namespace travik::pipeline
