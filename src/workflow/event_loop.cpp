// The event loop of one run. Each iteration checks the run's deadline, then takes one source in a fixed
// order: step failures, control messages, events (left out while paused). Control messages come before
// events so that a run whose steps keep the queue busy can still be paused, snapshotted and aborted.
#include "workflow/event_loop.h"

#include <nlohmann/json.hpp>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/diag/diagnostics.h"
#include "events/deserializer_registry.h"

namespace travik::workflow {

namespace {
constexpr std::string_view kEventLoopTarget = "travik_core::event_loop";
constexpr std::size_t kYieldEvery = 64;
// ... and once it has held the thread this long: each yield wakes another worker, so a loop whose events
// go fast keeps its thread for a while (less than the in-place budget, so its steps still run in place).
constexpr auto kYieldAfter = std::chrono::microseconds(400);
// How long the loop may keep running steps in place before it hands them to other workers until it next
// lets its thread go.
constexpr auto kInPlaceBudget = std::chrono::microseconds(500);
using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::optional<Duration> timeout) {
  if (!timeout) return std::nullopt;
  const auto cap = std::chrono::hours(24 * 365 * 30);
  return start + std::chrono::duration_cast<Clock::duration>(std::min<Duration>(*timeout, cap));
}

// The terminal StopEvent for an event named "travik::StopEvent".
BoxedEvent terminal_event(const events::Event& event) {
  if (events::event_cast<events::StopEvent>(event)) return event.clone_boxed();
  if (const auto* dynamic = events::event_cast<events::DynamicEvent>(event)) {
    if (auto stop = events::StopEvent::from_json(dynamic->data().get())) {
      return std::make_unique<events::StopEvent>(std::move(*stop));
    }
    return std::make_unique<events::StopEvent>(dynamic->data());
  }
  Json form = event.to_json();
  if (form.is_object() && form.contains("result")) return std::make_unique<events::StopEvent>(form["result"]);
  return std::make_unique<events::StopEvent>(std::move(form));
}

struct Taken {
  enum class Kind { None, Failure, Control, Event, Answer } kind = Kind::None;
  std::optional<WorkflowError> failure;
  std::optional<WorkflowControl> control;
  std::optional<QueuedEvent> event;
  std::optional<Result<events::InputResponseEvent, WorkflowError>> answer;
};

}  // namespace

class EventLoop {
 public:
  explicit EventLoop(LoopInputs inputs)
      : in_(std::move(inputs)), inbox_(*in_.inbox), span_(RunSpan::open(in_.workflow_name, in_.run_id)) {}

  asio::awaitable<void> run() {
    const auto start = Clock::now();
    const auto deadline = deadline_after(start, in_.timeout);
    // On the pool: it only wakes the loop, so a run homed on another thread pays no hand-off per wait for
    // it. Armed when the loop first parks (each turn checks the deadline itself until then): a run that never
    // waits, a chain of steps that end at once, then costs the pool nothing, not even a worker woken to
    // drop the cancelled wait.
    asio::steady_timer timer(runtime::executor());
    bool timer_armed = false;
    runtime::TaskGroup tasks;
    DispatchScope scope{in_.inbox,
                        &tasks,
                        std::make_shared<std::atomic<std::uint32_t>>(0),
                        in_.run_id,
                        in_.auto_publish_events,
                        in_.routes,
                        &span_,
                        in_.home,
                        make_in_place_runners()};
    bool paused = false;
    bool awaiting_input = false;
    std::optional<RunEndReply> outcome;
    // Step tasks may start and even finish inline on this thread, so the loop lets the thread go from time
    // to time (and once at the start, so the run's starter gets its handler back first).
    std::size_t since_yield = kYieldEvery;
    bool yielded = false;
    // Steps start in place only on a loop of the pool: a loop homed on another thread keeps that thread for
    // the steps that live there.
    const runtime::Executor here = co_await asio::this_coro::executor;
    if (!in_.home) here_ = &here;

    while (!outcome) {
      // One clock read per event: for the yield, the deadline and the in-place budget.
      now_ = Clock::now();
      // Away from its home (routing where a handed-off step ended), the loop keeps no thread that others wait for.
      if (++since_yield >= kYieldEvery && !away_ && (!yielded || now_ - slice_start_ >= kYieldAfter)) {
        since_yield = 0;
        yielded = true;
        co_await asio::post(here, asio::use_awaitable);
        slice_start_ = now_ = Clock::now();
      }
      if (deadline && now_ >= *deadline) {
        outcome = fail(WorkflowError::timeout(Clock::now() - start));
        break;
      }
      Taken taken = take(paused, awaiting_input);
      if (taken.kind == Taken::Kind::None) {
        if (deadline && !std::exchange(timer_armed, true)) {
          timer.expires_at(*deadline);
          timer.async_wait([inbox = in_.inbox](const asio::error_code& ec) {
            if (ec) return;
            std::lock_guard lock(inbox->mutex_);
            inbox->wake_locked();
          });
        }
        co_await wait(paused, awaiting_input, deadline);
        slice_start_ = Clock::now();
        continue;
      }
      switch (taken.kind) {
        case Taken::Kind::Failure: outcome = fail(std::move(*taken.failure)); break;
        case Taken::Kind::Answer:
          awaiting_input = false;
          if (!*taken.answer) {
            outcome = fail(std::move(taken.answer->error()));
          } else {
            inbox_.push_event(std::make_unique<events::InputResponseEvent>(std::move(**taken.answer)),
                              "__input_handler");
          }
          break;
        case Taken::Kind::Control: co_await handle_control(std::move(*taken.control), paused, outcome); break;
        case Taken::Kind::Event:
          if (route_event(*taken.event, scope, outcome)) {
            co_await handle_input_request(*taken.event->event, tasks, paused, awaiting_input, outcome);
          }
          break;
        case Taken::Kind::None: break;
      }
    }
    if (timer_armed) timer.cancel();
    close_inbox(outcome->has_value() ? std::nullopt : std::optional<WorkflowError>(outcome->error()));
    tasks.cancel();
    in_.result.send(std::move(*outcome));
    span_.close();
  }

  Context& context() { return in_.context; }

 private:
  // The first ready source, in the loop's fixed order. While an input handler is answering, only failures,
  // an abort and the answer count.
  Taken take(bool paused, bool awaiting_input) {
    std::lock_guard lock(inbox_.mutex_);
    Taken taken;
    if (!inbox_.failures_.empty()) {
      taken.kind = Taken::Kind::Failure;
      taken.failure.emplace(std::move(inbox_.failures_.front()));
      inbox_.failures_.pop_front();
      return taken;
    }
    if (awaiting_input) {
      for (auto it = inbox_.controls_.begin(); it != inbox_.controls_.end(); ++it) {
        if (std::holds_alternative<ControlAbort>(*it)) {
          inbox_.controls_.erase(it);
          taken.kind = Taken::Kind::Control;
          taken.control.emplace(ControlAbort{});
          return taken;
        }
      }
      if (inbox_.input_answer_) {
        taken.kind = Taken::Kind::Answer;
        taken.answer = std::exchange(inbox_.input_answer_, std::nullopt);
      }
      return taken;
    }
    if (!inbox_.controls_.empty()) {
      taken.kind = Taken::Kind::Control;
      taken.control.emplace(std::move(inbox_.controls_.front()));
      inbox_.controls_.pop_front();
      return taken;
    }
    if (!paused && !inbox_.events_.empty()) {
      taken.kind = Taken::Kind::Event;
      taken.event.emplace(std::move(inbox_.events_.front()));
      inbox_.events_.pop_front();
    }
    return taken;
  }

  // Parks until something is pushed or the deadline passes.
  asio::awaitable<void> wait(bool paused, bool awaiting_input, std::optional<Clock::time_point> deadline) {
    auto inbox = in_.inbox;
    // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
    // co_await expression.
    auto enqueue = [&](const runtime::detail::ParkedPtr& parked) {
      std::lock_guard lock(inbox->mutex_);
      const bool ready = !inbox->failures_.empty() || !inbox->controls_.empty() ||
                         (awaiting_input ? inbox->input_answer_.has_value() : (!paused && !inbox->events_.empty()));
      if (ready || (deadline && Clock::now() >= *deadline)) {
        parked->done = true;
        parked->resume({});
        return;
      }
      inbox->parked_ = parked;
    };
    auto withdraw = [inbox](const runtime::detail::ParkedPtr& parked) {
      std::lock_guard lock(inbox->mutex_);
      if (parked->done) return false;
      parked->done = true;
      inbox->parked_.reset();
      return true;
    };
    co_await runtime::detail::park(enqueue, withdraw);
    std::lock_guard lock(inbox->mutex_);
    away_ = std::exchange(inbox->resumed_here_, false);
  }

  asio::awaitable<void> handle_control(WorkflowControl message, bool& paused, std::optional<RunEndReply>& outcome) {
    if (std::holds_alternative<ControlPause>(message)) {
      paused = true;
    } else if (std::holds_alternative<ControlResume>(message)) {
      paused = false;
    } else if (auto* request = std::get_if<ControlSnapshot>(&message)) {
      request->reply->send(co_await snapshot_with_pending());
    } else if (std::holds_alternative<ControlAbort>(message)) {
      outcome = fail(WorkflowError::aborted());
    } else {
      auto& answer = std::get<ControlInputResponse>(message);
      paused = false;
      inbox_.push_event(
          std::make_unique<events::InputResponseEvent>(std::move(answer.request_id), std::move(answer.response)),
          "__human_input");
    }
  }

  // A snapshot that also carries the events still queued. Events that running steps have yet to emit cannot
  // be captured, so a snapshot taken while any step task runs fails instead of silently losing them.
  asio::awaitable<SnapshotReply> snapshot_with_pending() {
    const auto running = inbox_.in_flight.load(std::memory_order_acquire);
    if (running > 0) {
      co_return fail(WorkflowError::context(fmt::format(
          "cannot snapshot while {} step task(s) are running; pause the run and retry once they have finished",
          running)));
    }
    auto snapshot = co_await build_snapshot(in_.context, in_.workflow_name, in_.run_id);
    if (!snapshot) co_return snapshot;
    std::lock_guard lock(inbox_.mutex_);
    snapshot->pending_events.reserve(inbox_.events_.size());
    for (const auto& envelope : inbox_.events_) {
      snapshot->pending_events.push_back(
          SerializedEvent{std::string(envelope.event->event_type()), envelope.event->to_json(), envelope.source_step});
    }
    co_return snapshot;
  }

  // Routes one event at once (no coroutine frame per event). True for an input request, which the caller
  // then handles.
  bool route_event(QueuedEvent& envelope, DispatchScope& scope, std::optional<RunEndReply>& outcome) {
    const events::Event& event = *envelope.event;
    const std::string_view type = event.event_type();
    if (in_.auto_publish_events) {
      publish_lifecycle_record(in_.context, "event_routed", {}, type, {}, {});
    }
    trace_received_event(span_, type, envelope.source_step);
    events::ensure_stop_event_reader();
    if (type == events::StopEvent::kEventType) {
      diag::Entered in_run(span_.record());
      TRAVIK_INFO(kEventLoopTarget, "workflow completed via StopEvent");
      outcome = terminal_event(event);
      return false;
    }
    events::ensure_input_request_event_reader();
    if (type == events::InputRequestEvent::kEventType) return true;
    const auto* route = in_.routes->find(type);
    if (!route) {
      diag::Entered in_run(span_.record());
      TRAVIK_WARN(kEventLoopTarget, "no handler registered for event type", diag::display("event_type", type));
      outcome = fail(WorkflowError::no_handler(std::string(type)));
      return false;
    }
    in_.context.collect_routed_event(type, event.to_json());
    // Steps run here until the loop has kept its thread too long; then, until it lets the thread go, they go
    // to other workers, so a burst of busy steps still spreads over the pool.
    const bool lend = here_ && now_ - slice_start_ < kInPlaceBudget;
    dispatch_event(*route, std::move(envelope.event), in_.context, scope, lend ? here_ : nullptr);
    return false;
  }

  asio::awaitable<void> handle_input_request(const events::Event& event, runtime::TaskGroup& tasks, bool& paused,
                                             bool& awaiting_input, std::optional<RunEndReply>& outcome) {
    events::InputRequestEvent request;
    if (const auto* typed = events::event_cast<events::InputRequestEvent>(event)) {
      request = *typed;
    } else if (const auto* dynamic = events::event_cast<events::DynamicEvent>(event)) {
      auto read = events::InputRequestEvent::from_json(dynamic->data().get());
      if (!read) {
        outcome = fail(WorkflowError::context("failed to deserialize InputRequestEvent from DynamicEvent"));
        co_return;
      }
      request = std::move(*read);
    } else {
      outcome = fail(WorkflowError::context("InputRequestEvent type mismatch"));
      co_return;
    }
    if (in_.input_handler) {
      // The handler answers on its own task, so the run's deadline and an abort still end the run while it
      // has not answered; the task is cancelled with the run's other tasks.
      awaiting_input = true;
      auto inbox = in_.inbox;
      auto handler = in_.input_handler;
      tasks.spawn(ask_input_handler(handler, std::move(request), inbox), [](runtime::Outcome<void>) {});
      co_return;
    }
    Json stored = Json::object();
    stored["metadata"] = request.metadata.get();
    stored["prompt"] = request.prompt;
    stored["request_id"] = request.request_id;
    co_await in_.context.set_metadata("__input_request", std::move(stored));
    paused = true;
  }

  static asio::awaitable<void> ask_input_handler(std::shared_ptr<const InputHandler> handler,
                                                 events::InputRequestEvent request, std::shared_ptr<LoopInbox> inbox) {
    auto answer = co_await (*handler)(std::move(request));
    std::lock_guard lock(inbox->mutex_);
    if (inbox->ended_) co_return;
    inbox->input_answer_.emplace(std::move(answer));
    inbox->wake_locked();
  }

  // Ends the queue: later pushes fail, and whatever was queued is dropped. A caller told so learns how the
  // run ended (`error`, or none when it finished).
  void close_inbox(std::optional<WorkflowError> error) {
    std::deque<QueuedEvent> events;
    std::deque<WorkflowControl> controls;
    {
      std::lock_guard lock(inbox_.mutex_);
      inbox_.ended_ = true;
      inbox_.end_error_ = std::move(error);
      events.swap(inbox_.events_);
      controls.swap(inbox_.controls_);
      inbox_.failures_.clear();
      inbox_.input_answer_.reset();
    }
  }

  LoopInputs in_;
  LoopInbox& inbox_;
  RunSpan span_;
  const runtime::Executor* here_ = nullptr;       // the loop's own executor, while it runs
  bool away_ = false;                             // resumed on the thread of a step that ended, not on its executor
  Clock::time_point slice_start_ = Clock::now();  // when the loop last took its thread back
  Clock::time_point now_ = slice_start_;          // read as the loop takes each source
};

namespace {
asio::awaitable<void> event_loop_task(std::shared_ptr<EventLoop> loop) {
  co_await loop->run();
  co_await loop->context().write_event_to_stream(std::make_unique<events::DynamicEvent>("travik::StreamEnd", Json()));
}
}  // namespace

RunChannels::RunChannels()
    : inbox(std::make_shared<LoopInbox>()),
      usage(std::make_shared<UsageTotals>()),
      stream(runtime::make_broadcast<StreamItem>(kStreamCapacity).first, usage),
      initial_stream(stream.subscribe()),
      result(runtime::make_oneshot<RunEndReply>()),
      loop_done(runtime::make_oneshot<bool>()) {}

WorkflowHandler start_run(RunChannels channels, LoopSettings settings, Context context, SharedRegistry session_refs) {
  auto home = settings.home;
  auto loop = std::make_shared<EventLoop>(LoopInputs{{std::move(settings)},
                                                     channels.inbox,
                                                     std::move(context),
                                                     std::move(channels.result.first),
                                                     std::move(channels.loop_done.first)});
  auto done = [loop](runtime::Outcome<void>) mutable { loop.reset(); };
  if (home) runtime::spawn_on(*home, event_loop_task(loop), std::move(done));
  else runtime::spawn(event_loop_task(loop), std::move(done));
  return WorkflowHandler(WorkflowHandler::Parts{
      std::move(channels.result.second), std::move(channels.stream), std::move(channels.inbox), std::move(session_refs),
      std::move(channels.usage), std::make_shared<runtime::OneShotReceiver<bool>>(std::move(channels.loop_done.second)),
      std::move(channels.initial_stream)});
}

}  // namespace travik::workflow
