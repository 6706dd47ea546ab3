#pragma once
// The event loop of one run and the dispatch of routed events to step tasks. The loop is the only reader
// of the run's inbox and the only writer of its result; each routed event starts its accepting steps, in
// place on the loop's thread (one runner task for the run) or as tasks of their own, all in the run's task
// set, which is cancelled when the loop ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/oneshot.h"
#include "base/runtime/task_group.h"
#include "workflow/context.h"
#include "workflow/run_spans.h"
#include "workflow/workflow.h"

namespace travik::workflow {

struct LoopInputs {
  std::string workflow_name;
  Uuid run_id;
  std::optional<Duration> timeout;
  std::shared_ptr<LoopInbox> inbox;
  std::shared_ptr<const Routes> routes;
  Context context;
  runtime::OneShotSender<RunEndReply> result;
  runtime::OneShotSender<bool> loop_done;  // dropped when the loop task has finished
  std::shared_ptr<const InputHandler> input_handler;
  bool auto_publish_events = true;
  std::optional<runtime::Executor> home;  // the loop's executor; the pool when absent
};

// Spawns the loop task on its home, or on the runtime.
void spawn_event_loop(LoopInputs inputs);

// The loop's runner of steps that start in place (kept by dispatch).
struct InPlaceRunners;
std::shared_ptr<InPlaceRunners> make_in_place_runners();

// What every step task of a run shares.
struct DispatchScope {
  std::shared_ptr<LoopInbox> inbox;
  runtime::TaskGroup* tasks;
  std::shared_ptr<std::atomic<std::uint32_t>> progress;
  Uuid run_id;
  bool auto_publish_events;
  // The run's routing table: step tasks refer to their registrations in it rather than copying them.
  std::shared_ptr<const Routes> routes;
  const RunSpan* run_span = nullptr;         // read by dispatch only, while the loop runs
  std::optional<runtime::Executor> home;     // where steps marked runs_at_home run
  std::shared_ptr<InPlaceRunners> in_place;  // used by the loop's own dispatch only
};

// Starts one step per entry, in list order, each with its own copy of the event (the last one takes the event
// itself); a step that cannot end at once goes on in a task. `here`, when given, is the serial executor the
// caller runs on: a plain step (no concurrency limit, no deadline) runs there at once in the run's in-place
// runner and needs no task of its own unless it waits. Without it, plain steps dispatched on a worker are queued for
// other workers.
void dispatch_event(const std::vector<WorkflowStep>& entries, BoxedEvent event, const Context& context,
                    const DispatchScope& scope, const runtime::Executor* here = nullptr);

// Lifecycle records ("travik::lifecycle") and progress records, published on the run's stream at once.
void publish_lifecycle_record(const Context& context, std::string_view kind, std::optional<std::string_view> step_name,
                              std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                              std::optional<std::string_view> error);
void publish_progress_event(const Context& context, std::atomic<std::uint32_t>& counter, std::string_view step_name,
                            Uuid run_id);

// The two ends every kind of step shares. step_begun publishes "step_started" and returns when the step started,
// read only when a lifecycle record or the step's span will carry the duration (the clock costs two reads a
// step). step_ended finishes the span, then publishes "step_completed" and the progress event, or
// "step_failed" and logs `failed_line` under the step's span; `failure` is the error's text, null on success.
std::chrono::steady_clock::time_point step_begun(std::string_view step_name, std::string_view event_type,
                                                 const std::optional<Context>& lifecycle, const StepSpan& span);
void step_ended(std::string_view step_name, const std::string* failure, std::string_view failed_line,
                const std::optional<Context>& lifecycle, const DispatchScope& scope, StepSpan& span,
                std::chrono::steady_clock::time_point started);

// Sub-workflow steps (run on the step task set like plain steps). Child runs hang their spans under
// `span_parent`, the step's span.
asio::awaitable<Result<BoxedEvent, WorkflowError>> run_sub_workflow_with_retry(
    const SubWorkflowStep& step, const events::Event& event, const Context& context,
    std::shared_ptr<diag::SpanRecord> span_parent = nullptr);
asio::awaitable<void> run_sub_workflow_step(SubWorkflowStep step, BoxedEvent event, std::string event_type,
                                            Context context, std::optional<Context> lifecycle, DispatchScope scope,
                                            StepSpan span = {});
asio::awaitable<void> run_parallel_sub_workflows_step(ParallelSubWorkflowsStep step, BoxedEvent event,
                                                      std::string event_type, Context context,
                                                      std::optional<Context> lifecycle, DispatchScope scope,
                                                      StepSpan span = {});
// The wait after the failed attempt with 0-based index `attempt`.
Duration sub_workflow_retry_delay(const retry::RetryConfig& config, std::uint32_t attempt);

// A snapshot of the run's context (the session-reference walk included), with no pending events.
asio::awaitable<Result<WorkflowSnapshot, WorkflowError>> build_snapshot(const Context& context,
                                                                        const std::string& workflow_name, Uuid run_id);

}  // namespace travik::workflow
