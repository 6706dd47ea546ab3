// Dispatch of a routed event to its steps, the task of one plain step (permit, handler, timeout, lifecycle
// and progress records, outputs onto the queue, failures to the loop) and the runner of steps in place.
#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/asio_private_internal.h"
#include "events/progress_event.h"
#include "workflow/event_loop.h"
#include "workflow/lifecycle_record.h"

namespace travik::workflow {

namespace {
constexpr std::string_view kTarget = "travik_core::event_loop";

using Clock = std::chrono::steady_clock;

// Counts the task as in flight from dispatch until it has ended (outputs queued or failure sent).
struct InFlight {
  explicit InFlight(std::shared_ptr<LoopInbox> inbox) : inbox(std::move(inbox)) {
    this->inbox->in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  InFlight(InFlight&& other) noexcept : inbox(std::move(other.inbox)) {}
  ~InFlight() {
    if (inbox) inbox->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Leaves the count to the push that queues the step's outputs or failure (true when it was still counted):
  // the task's frame can outlive that push by a while on its worker, and a loop that has taken the outputs (an
  // input request, say) must not find the step still running.
  bool hand_to_push() noexcept { return std::exchange(inbox, nullptr) != nullptr; }
  std::shared_ptr<LoopInbox> inbox;
};

// A vector each thread keeps for queueing outputs, so a step's outputs cost no allocation of their own.
thread_local std::vector<QueuedEvent> t_spare_envelopes;

// The last act of a step task: the loop takes the outputs on this worker once the task has ended.
void queue_outputs(LoopInbox& inbox, StepOutput output, const std::string& source, bool ends_step) {
  // Taken out while in use: a step that ends inside the push (in place) finds none and makes its own.
  auto envelopes = std::move(t_spare_envelopes);
  envelopes.clear();
  if (auto* single = std::get_if<BoxedEvent>(&output.value)) {
    envelopes.push_back(QueuedEvent{std::move(*single), source});
  } else if (auto* many = std::get_if<std::vector<BoxedEvent>>(&output.value)) {
    envelopes.reserve(many->size());
    for (auto& event : *many) envelopes.push_back(QueuedEvent{std::move(event), source});
  }
  inbox.push_outputs(envelopes, ends_step);
  envelopes.clear();  // events the ended queue refused go now, not with the next step's outputs
  if (envelopes.capacity() <= 64) t_spare_envelopes = std::move(envelopes);
}

// The outcome of a handler that threw: it fails like one that returns an error. Cancellation of the task,
// and anything not an exception, pass through.
StepResult thrown_outcome(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    return fail(WorkflowError::other(error.what()));
  } catch (const std::exception& error) {
    return fail(WorkflowError::other(error.what()));
  }
}

// The handler's outcome, a throw included: every way a step runs awaits its handler through here (one small
// frame, which measured no dearer per step than awaiting in the caller's own frame).
asio::awaitable<StepResult> guarded(asio::awaitable<StepResult> future) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(future);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return thrown_outcome(thrown);
}

// The outcome of a guarded handler, or nullopt when the deadline passed first.
asio::awaitable<std::optional<StepResult>> run_with_deadline(asio::awaitable<StepResult> future, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto limit = std::min<Duration>(timeout, std::chrono::hours(24 * 365 * 30));
  timer.expires_after(limit);
  auto raced = co_await (std::move(future) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// After the handler: the step's records, outputs onto the queue or the failure to the loop.
void settle_step(const StepRegistration& step, StepResult outcome, const std::optional<Context>& lifecycle,
                 const DispatchScope& scope, StepSpan& span, Clock::time_point started, InFlight& in_flight) {
  if (outcome) {
    step_ended(step.name, nullptr, "step failed", lifecycle, scope, span, started);
    queue_outputs(*scope.inbox, std::move(*outcome), step.name, in_flight.hand_to_push());
    return;
  }
  auto error = std::move(outcome.error());
  const auto message = error.display();
  step_ended(step.name, &message, "step failed", lifecycle, scope, span, started);
  scope.inbox->push_failure(WorkflowError::step_failed(step.name, std::move(error)), in_flight.hand_to_push());
}

// `step` lives in the routing table that `scope` keeps alive.
asio::awaitable<void> run_step_task(const StepRegistration& step, BoxedEvent event, std::string event_type,
                                    Context step_ctx, std::optional<Context> lifecycle, DispatchScope scope,
                                    InFlight in_flight, StepSpan span) {
  runtime::Semaphore::Permit permit;
  if (step.semaphore) permit = co_await step.semaphore->acquire();
  const auto started = step_begun(step.name, event_type, lifecycle, span);
  auto handled = guarded((*step.handler)(std::move(event), std::move(step_ctx)));
  std::optional<StepResult> outcome;
  if (step.timeout) {
    outcome = co_await run_with_deadline(std::move(handled), *step.timeout);
  } else {
    outcome.emplace(co_await std::move(handled));
  }
  if (!outcome) {
    scope.inbox->push_failure(WorkflowError::step_timeout(step.name, whole_millis(*step.timeout)),
                              in_flight.hand_to_push());
    co_return;
  }
  settle_step(step, std::move(*outcome), lifecycle, scope, span, started, in_flight);
}

// The rest of a step whose handler started on the dispatching thread and has yet to end.
asio::awaitable<void> finish_started_step(const StepRegistration& step, asio::awaitable<StepResult> rest,
                                          std::optional<Context> lifecycle, DispatchScope scope, InFlight in_flight,
                                          StepSpan span, Clock::time_point started) {
  auto outcome = co_await guarded(std::move(rest));
  settle_step(step, std::move(outcome), lifecycle, scope, span, started, in_flight);
}

// A step started on the dispatching thread: no task unless its handler suspends.
void start_step_here(const StepRegistration& step, BoxedEvent event, const std::string& event_type, Context step_ctx,
                     std::optional<Context> lifecycle, const DispatchScope& scope, InFlight in_flight, StepSpan span) {
  const auto started = step_begun(step.name, event_type, lifecycle, span);
  std::optional<StepStart> start;
  try {
    start.emplace(step.starter->start(std::move(event), std::move(step_ctx)));
  } catch (const std::exception& error) {
    start.emplace(StepResult(fail(WorkflowError::other(error.what()))));
  }
  if (auto* done = std::get_if<StepResult>(&*start)) {
    settle_step(step, std::move(*done), lifecycle, scope, span, started, in_flight);
    return;
  }
  auto task = finish_started_step(step, std::get<asio::awaitable<StepResult>>(std::move(*start)), std::move(lifecycle),
                                  scope, std::move(in_flight), std::move(span), started);
  scope.tasks->spawn_on(*scope.home, std::move(task), [](runtime::Outcome<void>) {});
}

// A step whose handler is handed off: it settles when the handler reports back, on the thread the handler ended
// on, with no task of its own; the loop, woken by its outputs, routes them there too rather than waking its home
// thread for it. A run that has ended meanwhile takes nothing more from it, as a cancelled task would not.
void hand_off_step(const StepRegistration& step, BoxedEvent event, std::string_view event_type, Context step_ctx,
                   std::optional<Context> lifecycle, const DispatchScope& scope, InFlight in_flight, StepSpan span) {
  const auto started = step_begun(step.name, event_type, lifecycle, span);
  DispatchScope kept = scope;  // its routes keep `step` alive; the loop's own parts stay with the loop
  kept.tasks = nullptr;
  kept.run_span = nullptr;
  kept.in_place.reset();
  StepDone done = [&step, lifecycle = std::move(lifecycle), scope = std::move(kept), in_flight = std::move(in_flight),
                   span = std::move(span), started](StepResult outcome) mutable {
    if (scope.inbox->ended()) return;
    LoopInbox::ResumeHere resume_here(*scope.inbox);
    settle_step(step, std::move(outcome), lifecycle, scope, span, started, in_flight);
  };
  step.hand_off->hand_off(std::move(event), std::move(step_ctx), std::move(done));
}

// Task bodies end with nothing to report; a cancelled task simply stops.
void ignore_outcome(runtime::Outcome<void>) {}

// A plain step handed to the in-place runner, with what its task would have taken.
struct StepJob {
  const StepRegistration* step;
  BoxedEvent event;
  std::string_view event_type;  // an event's type name: a permanent text
  Context step_ctx;
  std::optional<Context> lifecycle;
  InFlight in_flight;
  StepSpan span;
};

// One task that runs, one after another and on the loop's thread, the plain steps the loop hands it, so a
// step that ends at once costs no task, strand or coroutine frame of its own. Between steps it is parked
// with its continuation kept here, and the loop resumes it directly (a call, not a post). A step that waits
// keeps its runner: the loop makes a new one for later steps, and the old one ends once its step has.
class StepRunner {
 public:
  enum class Handed { Ended, Waits, Refused };

  // Runs `job` now when the runner is parked (on the loop's thread). Refused leaves `job` untouched.
  Handed hand(StepJob& job) {
    std::optional<Continuation> resume;
    {
      std::lock_guard lock(mutex_);
      if (!parked_) return Handed::Refused;
      resume.emplace(std::move(*parked_));
      parked_.reset();
    }
    job_.emplace(std::move(job));
    (*resume)();
    std::lock_guard lock(mutex_);
    if (parked_) return Handed::Ended;
    lost_ = true;  // still in the step: it ends there instead of parking again
    return Handed::Waits;
  }

  static asio::awaitable<void> body(std::shared_ptr<StepRunner> self, DispatchScope scope) {
    while (true) {
      co_await self->next();
      if (!self->job_) co_return;  // cancelled, or no longer the loop's runner
      StepJob& job = *self->job_;  // stays in place until the step has ended
      // The step, as run_step_task runs a plain one, in this frame.
      const auto& step = *job.step;
      const auto started = step_begun(step.name, job.event_type, job.lifecycle, job.span);
      auto handled = (*step.handler)(std::move(job.event), std::move(job.step_ctx));
      auto outcome = co_await guarded(std::move(handled));
      settle_step(step, std::move(outcome), job.lifecycle, scope, job.span, started, job.in_flight);
      self->job_.reset();
    }
  }

 private:
  using Continuation = runtime::asio_private::AwaitableContinuation;

  // Parks until handed a job, or at once when the loop has let this runner go.
  asio::awaitable<void> next() {
    auto initiation = [this](auto handler) {
      static_assert(std::is_same_v<decltype(handler), Continuation>);
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(mutex_);
      if (lost_) {
        lock.unlock();
        wake_later(std::move(handler));
        return;
      }
      parked_.emplace(std::move(handler));
      if (slot.is_connected()) {
        slot.assign([this](asio::cancellation_type) {
          std::optional<Continuation> resume;
          {
            std::lock_guard lock(mutex_);
            if (!parked_) return;
            resume.emplace(std::move(*parked_));
            parked_.reset();
          }
          if (resume) wake_later(std::move(*resume));
        });
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  }

  static void wake_later(Continuation handler) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler)]() mutable { handler(); });
  }

  std::mutex mutex_;
  std::optional<Continuation> parked_;
  bool lost_ = false;
  std::optional<StepJob> job_;  // set by hand(), dropped by the runner once the step has ended
};

}  // namespace

struct InPlaceRunners {
  std::shared_ptr<void> current;  // the StepRunner parked between steps, or null
};

std::shared_ptr<InPlaceRunners> make_in_place_runners() { return std::make_shared<InPlaceRunners>(); }

namespace {

// Runs a plain step at once on `here`, the loop's own executor, through the loop's runner.
void run_in_place(const DispatchScope& scope, const runtime::Executor& here, StepJob&& job) {
  auto& current = scope.in_place->current;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!current) {
      auto runner = std::make_shared<StepRunner>();
      DispatchScope own = scope;
      own.in_place.reset();  // the runner's frame must not keep the loop's slot alive
      scope.tasks->spawn_here(here, StepRunner::body(runner, std::move(own)));
      current = std::move(runner);
    }
    switch (static_cast<StepRunner*>(current.get())->hand(job)) {
      case StepRunner::Handed::Ended: return;
      case StepRunner::Handed::Waits: current.reset(); return;
      case StepRunner::Handed::Refused: current.reset(); break;
    }
  }
  // Two fresh runners refused (the run is ending): the step gets a task of its own, as before.
  auto task = run_step_task(*job.step, std::move(job.event), std::string(job.event_type), std::move(job.step_ctx),
                            std::move(job.lifecycle), scope, std::move(job.in_flight), std::move(job.span));
  scope.tasks->spawn_here(here, std::move(task));
}

asio::awaitable<void> with_in_flight(asio::awaitable<void> body, InFlight) { co_await std::move(body); }
}  // namespace

void dispatch_event(const std::vector<WorkflowStep>& entries, BoxedEvent event, const Context& context,
                    const DispatchScope& scope, const runtime::Executor* here) {
  const std::string_view type = event->event_type();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    auto copy = index + 1 < entries.size() ? event->clone_boxed() : std::move(event);

    std::optional<Context> lifecycle;
    if (scope.auto_publish_events) lifecycle = context;
    InFlight in_flight(scope.inbox);
    auto span = StepSpan::open(entry, type, scope.run_span);
    if (const auto* step = std::get_if<StepRegistration>(&entry)) {
      Context step_ctx = context;
      step_ctx.span = span.record() ? span.record() : (scope.run_span ? scope.run_span->record() : nullptr);
      step_ctx.retry_stack.step = retry::scope_of(step->retry_config);
      const bool plain = !step->semaphore && !step->timeout;
      if (plain && step->starter && step->runs_at_home && scope.home && step->starter->ready(step_ctx)) {
        start_step_here(*step, std::move(copy), std::string(type), std::move(step_ctx), std::move(lifecycle), scope,
                        std::move(in_flight), std::move(span));
        continue;
      }
      if (plain && step->hand_off && step->runs_at_home && scope.home && step->hand_off->ready(step_ctx)) {
        hand_off_step(*step, std::move(copy), type, std::move(step_ctx), std::move(lifecycle), scope,
                      std::move(in_flight), std::move(span));
        continue;
      }
      if (plain && here && !(step->runs_at_home && scope.home) && scope.in_place) {
        // Runs here at once: it ends before the caller goes on, unless it waits.
        run_in_place(scope, *here,
                     StepJob{step, std::move(copy), type, std::move(step_ctx), std::move(lifecycle),
                             std::move(in_flight), std::move(span)});
        continue;
      }
      auto task = run_step_task(*step, std::move(copy), std::string(type), std::move(step_ctx), std::move(lifecycle),
                                scope, std::move(in_flight), std::move(span));
      if (step->runs_at_home && scope.home) {
        scope.tasks->spawn_on(*scope.home, std::move(task), ignore_outcome);
      } else if (plain && here) {
        scope.tasks->spawn_here(*here, std::move(task));
      } else if (plain && runtime::on_worker_thread()) {
        // Another worker takes it, so steps that keep a thread busy run side by side.
        scope.tasks->spawn_posted(std::move(task));
      } else {
        scope.tasks->spawn(std::move(task), ignore_outcome);
      }
    } else if (const auto* sub = std::get_if<SubWorkflowStep>(&entry)) {
      scope.tasks->spawn(with_in_flight(run_sub_workflow_step(*sub, std::move(copy), std::string(type), context,
                                                              std::move(lifecycle), scope, std::move(span)),
                                        std::move(in_flight)),
                         ignore_outcome);
    } else {
      const auto& parallel = std::get<ParallelSubWorkflowsStep>(entry);
      scope.tasks->spawn(
          with_in_flight(run_parallel_sub_workflows_step(parallel, std::move(copy), std::string(type), context,
                                                         std::move(lifecycle), scope, std::move(span)),
                         std::move(in_flight)),
          ignore_outcome);
    }
  }
}

void publish_lifecycle_record(const Context& context, std::string_view kind, std::optional<std::string_view> step_name,
                              std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                              std::optional<std::string_view> error) {
  auto record = std::make_shared<LifecycleRecord>();
  record->kind = kind;
  if (step_name) record->step_name.emplace(*step_name);
  if (event_type) record->routed_type.emplace(*event_type);
  record->duration_ms = duration_ms;
  if (error) record->error.emplace(*error);
  context.publish(std::move(record));
}

Clock::time_point step_begun(std::string_view step_name, std::string_view event_type,
                             const std::optional<Context>& lifecycle, const StepSpan& span) {
  if (lifecycle) publish_lifecycle_record(*lifecycle, "step_started", step_name, event_type, {}, {});
  return lifecycle || span.record() ? Clock::now() : Clock::time_point{};
}

void step_ended(std::string_view step_name, const std::string* failure, std::string_view failed_line,
                const std::optional<Context>& lifecycle, const DispatchScope& scope, StepSpan& span,
                Clock::time_point started) {
  const auto duration_ms = started == Clock::time_point{} ? 0 : whole_millis(Clock::now() - started);
  span.finish(!failure, duration_ms);
  if (!failure) {
    if (lifecycle) {
      publish_lifecycle_record(*lifecycle, "step_completed", step_name, {}, duration_ms, {});
      publish_progress_event(*lifecycle, *scope.progress, step_name, scope.run_id);
    }
    return;
  }
  if (lifecycle) publish_lifecycle_record(*lifecycle, "step_failed", step_name, {}, duration_ms, *failure);
  diag::Entered in_step(span.record());
  TRAVIK_ERROR(kTarget, failed_line, diag::display("step", step_name), diag::display("error", *failure));
}

void publish_progress_event(const Context& context, std::atomic<std::uint32_t>& counter, std::string_view step_name,
                            Uuid run_id) {
  const std::uint32_t before = counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t current = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  context.publish(std::make_shared<events::ProgressEvent>(events::ProgressKind::Workflow, current, std::nullopt,
                                                          std::nullopt, std::string(step_name), run_id));
}

}  // namespace travik::workflow
