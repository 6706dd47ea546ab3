// Sub-workflow steps: each attempt runs the child workflow as a separate run, bounded by the step's
// timeout, with exponential jittered waits between attempts; parallel steps run branches as tasks of their
// own set and join them by their strategy.
#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "base/diag/diagnostics.h"
#include "base/retry/backoff.h"
#include "base/runtime/describe.h"
#include "base/runtime/arrivals.h"
#include "base/runtime/task_group.h"
#include "events/builtin_events.h"
#include "events/event_types.h"
#include "workflow/event_loop.h"

namespace travik::workflow {

namespace {
// Runs child workflows as steps of a parent run. Each of the two step coroutines builds an
// awaitable for its work, a retry loop over one child or a join over branches that each run that
// same loop, and hands it to run_sub_step. That template writes the begin and end records and puts
// either the outputs or a single failure on the inbox. The awaitables are lazy, so no child starts
// before the begin record. They also hold references to the step coroutine's by-value parameters,
// which therefore have to stay alive until the work is done.
constexpr std::string_view kSubWorkflowTarget = "travik_core::event_loop";

// The sub-workflow step's own policy takes the step scope; a plain step's never reaches here.
retry::RetryConfig effective_config(const SubWorkflowStep& step, const Context& context) {
  // Works on a copy, so setting the step scope leaves the context's own stack unchanged.
  retry::RetryStack scopes = context.retry_stack;
  scopes.step = retry::scope_of(step.retry_config);
  return scopes.resolve();
}

// The child's outcome, or nullopt when the step's timeout passed first (the handler is then dropped, which
// aborts the child run).
asio::awaitable<std::optional<Result<WorkflowResult, WorkflowError>>> await_child(WorkflowHandler handler,
                                                                                  std::optional<Duration> timeout) {
  if (!timeout) co_return co_await WorkflowHandler::result(std::move(handler));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The timer adds this to the clock's current time, which a timeout near the maximum of Duration
  // would overflow, so it is capped at 30 years (24 * 365 * 30 = 262,800 hours).
  timer.expires_after(std::min<Duration>(*timeout, std::chrono::hours(24 * 365 * 30)));
  // The operator cancels the side that loses and waits for it to end before returning. A child
  // that finishes with an error result still counts as finished, so index 0 covers both its
  // success and its failure.
  auto raced = co_await (WorkflowHandler::result(std::move(handler)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// The two overloads let run_sub_step treat a single output and a joined list alike; the type of
// Output picks one.
void queue_outputs(LoopInbox& inbox, BoxedEvent event, const std::string& source) {
  inbox.push_event(std::move(event), source);
}

// Keeps the vector's order on the queue; an empty vector queues nothing.
void queue_outputs(LoopInbox& inbox, std::vector<BoxedEvent> events, const std::string& source) {
  for (auto& event : events) inbox.push_event(std::move(event), source);
}

// A sub-workflow step of either kind around `work`, which runs it: the step's records, then its outputs onto
// the queue or the failure to the loop.
template <class Output>
asio::awaitable<void> run_sub_step(const std::string& name, asio::awaitable<Result<Output, WorkflowError>> work,
                                   std::string_view failed_line, const std::string& event_type,
                                   const std::optional<Context>& lifecycle, const DispatchScope& scope,
                                   StepSpan& span) {
  // Has to come before the await below, which is what starts the work; the value returned is
  // handed back to step_ended.
  const auto started = step_begun(name, event_type, lifecycle, span);
  auto outcome = co_await std::move(work);
  const auto message = outcome ? std::string() : outcome.error().display();
  step_ended(name, outcome ? nullptr : &message, failed_line, lifecycle, scope, span, started);
  if (!outcome) {
    // Only the error's text goes on, not its kind: a timeout of step "fetch" reaches the loop as
    // "sub-workflow 'fetch' failed: step 'fetch' timed out after 500ms".
    scope.inbox->push_failure(WorkflowError::sub_workflow_failed(name, message));
    co_return;
  }
  queue_outputs(*scope.inbox, std::move(*outcome), name);
}

// What a branch task hands to the join. The index restores branch order and the name goes into
// failure texts. The inner result carries a child's failure, apart from a failure of the task
// itself, which arrives as a plain string.
struct BranchOutcome {
  std::string name;
  std::size_t index;
  Result<BoxedEvent, WorkflowError> result;
};
}  // namespace

// Turns the capped exponential delay into nanoseconds and, with jitter on, shifts it by -25 to +24
// percent: 1,000 ms ends up between 750 ms and 1,240 ms.
Duration sub_workflow_retry_delay(const retry::RetryConfig& config, std::uint32_t attempt) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t delay_ms = retry::capped_exponential_ms(config, attempt);
  // A large millisecond count times 1,000,000 does not fit in 64 bits, so the product is taken in
  // 128 and saturated instead of wrapping to a short delay.
  const unsigned __int128 delay_ns_wide = static_cast<unsigned __int128>(delay_ms) * 1'000'000;
  const std::uint64_t delay_ns = delay_ns_wide > kMax ? kMax : static_cast<std::uint64_t>(delay_ns_wide);
  // Duration counts in signed 64 bits; a larger unsigned value would turn negative and end the
  // wait at once.
  auto clamp = [](std::uint64_t ns) {
    return Duration(static_cast<std::int64_t>(std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max())));
  };
  if (!config.jitter) return clamp(delay_ns);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Stands when the clock reads before the epoch, where the count could not be cast to unsigned
  // meaningfully.
  std::int64_t jitter = -25;
  if (since_epoch.count() >= 0) {
    const auto nanos =
        static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const unsigned __int128 mixed = nanos * static_cast<unsigned __int128>(0x27bb2ee687b0b0fdULL);
    // The remainder lies in 0 to 49, so the jitter lies in -25 to 24.
    jitter = static_cast<std::int64_t>(mixed % 50) - 25;
  }
  const __int128 d = delay_ns;
  // Signed 128-bit arithmetic lets the jitter be negative and keeps the product from overflowing:
  // 200,000,000 ns at -10 gives 200,000,000 - 20,000,000 = 180,000,000 ns.
  __int128 result = d + (d * jitter) / 100;
  if (result < 0) result = 0;
  // A positive jitter on a delay already near the 64-bit limit can pass it, so the value is
  // bounded before it is narrowed.
  if (result > static_cast<__int128>(kMax)) result = kMax;
  return clamp(static_cast<std::uint64_t>(result));
}

// Returns the first successful attempt's mapped output, or the last error once the retries are
// used up. A run that fails to start, a timeout and a child's own failure all count as a failed
// attempt. With max_retries 2 the attempts are 0, 1 and 2, with waits after 0 and 1.
asio::awaitable<Result<BoxedEvent, WorkflowError>> run_sub_workflow_with_retry(
    const SubWorkflowStep& step, const events::Event& event, const Context& context,
    std::shared_ptr<diag::SpanRecord> span_parent) {
  const auto config = effective_config(step, context);
  std::optional<WorkflowError> last_error;
  for (std::uint32_t attempt = 0; attempt <= config.max_retries; ++attempt) {
    // Mapped anew for each attempt, because the run below consumes the input.
    Json input = (*step.input_mapper)(event);
    std::optional<WorkflowError> error;
    // The lambda limits the parent guard to the call that starts the child; it is gone before the
    // coroutine suspends.
    auto handler = [&] {
      ChildRunParent under_step(span_parent);
      return step.workflow->run(std::move(input));
    }();
    if (!handler) {
      error = std::move(handler.error());
    } else {
      auto outcome = co_await await_child(std::move(*handler), step.timeout);
      // The outer optional is empty only on the timed path, so step.timeout is set here. The error
      // reports the configured limit, not a measured time.
      if (!outcome) {
        error = WorkflowError::step_timeout(step.name, whole_millis(*step.timeout));
      } else if (!*outcome) {
        error = std::move(outcome->error());
      } else {
        const auto& terminal = *(*outcome)->event;
        Json result = terminal.to_json();
        // A stop event hands the output mapper just its result; a terminal event of another type
        // is handed over as its whole JSON.
        if (const auto* stop = events::event_cast<events::StopEvent>(terminal)) result = stop->result.get();
        co_return (*step.output_mapper)(result);
      }
    }
    {
      // The enclosing block ends this scope before the sleep below can suspend the coroutine.
      diag::Entered in_step(span_parent);
      TRAVIK_WARN(kSubWorkflowTarget, "sub-workflow attempt failed", diag::display("step", step.name),
                  diag::field("attempt", attempt + 1), diag::field("max_attempts", config.max_retries + 1),
                  diag::display("error", error->display()));
    }
    last_error = std::move(error);
    // No wait follows the last attempt, so its failure is reported at once.
    if (attempt < config.max_retries) co_await runtime::sleep_for(sub_workflow_retry_delay(config, attempt));
  }
  if (last_error) co_return fail(std::move(*last_error));
  // A pass that does not return sets last_error, so this answers only for a loop that made no
  // pass.
  co_return fail(WorkflowError::context("sub-workflow retry loop exited without result"));
}

asio::awaitable<void> run_sub_workflow_step(SubWorkflowStep step, BoxedEvent event, std::string event_type,
                                            Context context, std::optional<Context> lifecycle, DispatchScope scope,
                                            StepSpan span) {
  // Only creates the awaitable, which refers to step, event and context in this coroutine's frame.
  auto work = run_sub_workflow_with_retry(step, *event, context, span.record());
  co_await run_sub_step(step.name, std::move(work), "sub-workflow step failed", event_type, lifecycle, scope, span);
}

namespace {
// Takes the branch, event and context by value, because the spawned task runs on after the loop
// iteration that made it.
asio::awaitable<BranchOutcome> run_parallel_branch(SubWorkflowStep branch, BoxedEvent event, Context context,
                                                   std::size_t index, std::shared_ptr<diag::SpanRecord> span_parent) {
  auto result = co_await run_sub_workflow_with_retry(branch, *event, context, std::move(span_parent));
  co_return BranchOutcome{branch.name, index, std::move(result)};
}

// Branch outcomes as they finish, for the joining task (error: the text of a branch task's failure).
using FinishedBranches = runtime::Arrivals<Result<BranchOutcome, std::string>>;

// Under WaitAll the first failed branch cancels the rest and fails the step. Under FirstCompletes
// the first success cancels the rest and is the only output, and failures matter only if no branch
// succeeds.
asio::awaitable<Result<std::vector<BoxedEvent>, WorkflowError>> join_branches(
    const ParallelSubWorkflowsStep& step, const events::Event& event, const Context& context,
    const std::shared_ptr<diag::SpanRecord>& span) {
  if (step.branches.empty()) {
    if (step.join_strategy == JoinStrategy::WaitAll) co_return std::vector<BoxedEvent>{};
    co_return fail(WorkflowError::context("parallel sub-workflow had no branches"));
  }
  // Shared with each completion callback, so a branch that ends after this coroutine has returned
  // still has a queue to push to.
  auto join = std::make_shared<FinishedBranches>();
  runtime::TaskGroup branches;
  for (std::size_t idx = 0; idx < step.branches.size(); ++idx) {
    branches.spawn(run_parallel_branch(step.branches[idx], event.clone_boxed(), context, idx, span),
                   [join](runtime::Outcome<BranchOutcome> outcome) {
                     if (outcome) join->push(std::move(*outcome));
                     else join->push(fail(runtime::describe(outcome.error())));
                   });
  }
  std::vector<std::pair<std::size_t, BoxedEvent>> outputs;
  std::optional<std::pair<std::string, WorkflowError>> last_failure;
  // Each branch task pushes one arrival whether it succeeds or fails, so counting arrivals ends
  // the loop.
  for (std::size_t seen = 0; seen < step.branches.size(); ++seen) {
    auto finished = co_await join->next();
    // The task itself failed, not its child run; this ends the join under either strategy.
    if (!finished) {
      branches.cancel();
      co_return fail(WorkflowError::context("parallel sub-workflow branch join failed: " + finished.error()));
    }
    if (finished->result) {
      if (step.join_strategy == JoinStrategy::FirstCompletes) {
        branches.cancel();
        std::vector<BoxedEvent> only;
        only.push_back(std::move(*finished->result));
        co_return only;
      }
      outputs.emplace_back(finished->index, std::move(*finished->result));
      continue;
    }
    if (step.join_strategy == JoinStrategy::WaitAll) {
      branches.cancel();
      co_return fail(
          WorkflowError::sub_workflow_failed(step.name + "::" + finished->name, finished->result.error().display()));
    }
    // Overwritten by each later failure, so the branch that failed last is the one reported.
    last_failure.emplace(finished->name, std::move(finished->result.error()));
  }
  // Reached only when no branch succeeded; the list was not empty, so last_failure is set.
  if (step.join_strategy == JoinStrategy::FirstCompletes) {
    co_return fail(
        WorkflowError::sub_workflow_failed(step.name + "::" + last_failure->first, last_failure->second.display()));
  }
  // Outputs were collected as branches finished; arrivals 2, 0, 1 go out as 0, 1, 2.
  std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BoxedEvent> ordered;
  for (auto& [index, output] : outputs) ordered.push_back(std::move(output));
  co_return ordered;
}
}  // namespace

asio::awaitable<void> run_parallel_sub_workflows_step(ParallelSubWorkflowsStep step, BoxedEvent event,
                                                      std::string event_type, Context context,
                                                      std::optional<Context> lifecycle, DispatchScope scope,
                                                      StepSpan span) {
  auto work = join_branches(step, *event, context, span.record());
  co_await run_sub_step(step.name, std::move(work), "parallel sub-workflows step failed", event_type, lifecycle, scope,
                        span);
}

// Reads the step's name when called, so the name has to be set first: "fetch" gives outputs of
// type "fetch::output", and a later rename does not change them.
void SubWorkflowStep::map_events_as_json() {
  // Captures nothing, so one instance serves all steps.
  static const auto input = std::make_shared<const std::function<Json(const events::Event&)>>(
      [](const events::Event& event) { return event.to_json(); });
  input_mapper = input;
  // The mapper captures a view, which stays valid because interned text is permanent, even if the
  // step is gone.
  std::string_view output_type = events::intern_event_type(name + "::output");
  output_mapper = std::make_shared<const std::function<BoxedEvent(const Json&)>>([output_type](const Json& result) {
    return std::make_unique<events::DynamicEvent>(std::string(output_type), BoxedJson(result));
  });
}

}  // namespace travik::workflow
