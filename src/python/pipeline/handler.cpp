// PipelineHandler: the Python handle of one run (result, pause, resume, abort, snapshot, progress) and
// _PipelineEventStream over the run's stage events. The engine handler sits in a slot that result() and
// pause() empty; the slot's mutex is held only for constant-time work, never across a wait.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/runtime/runtime.h"
#include "base/runtime/rw_lock.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/workflow/events.h"
#include "python/workflow/usage_events.h"

namespace travik::python::pipeline {

namespace {

constexpr const char* kHandlerDoc =
    "Handle to a running pipeline.\n\n"
    "``await handler.result()`` gives the ``PipelineResult``; ``await handler.pause()`` stops the run at\n"
    "the next stage boundary (or interrupts the running stage) and gives a ``PipelineSnapshot`` to resume\n"
    "from; ``handler.stream_events()`` iterates over the stages' events; ``handler.progress()`` reports\n"
    "where the run is.";
constexpr const char* kStreamDoc = "Async iterator over streamed pipeline events.";
constexpr const char* kConsumed = "Handler already consumed";

// The one subscription of a handler, shared by all its streams; the lock orders their reads.
struct EventSource {
  explicit EventSource(core_pipeline::PipelineEventReceiver receiver) : receiver(std::move(receiver)) {}
  runtime::RwLock lock;
  std::optional<core_pipeline::PipelineEventReceiver> receiver;
};

struct HandlerSlot {
  std::mutex mutex;
  std::unique_ptr<core_pipeline::PipelineHandler> engine;  // empty once result() or pause() took it
};

// The event source stays beside the slot: an awaited result() holds the slot, never the subscription.
struct PyPipelineHandler {
  std::shared_ptr<HandlerSlot> slot;
  std::shared_ptr<EventSource> events;
};
struct PyPipelineEventStream {
  std::shared_ptr<EventSource> events;
};

[[noreturn]] void raise_consumed() { bridge::raise_runtime_error(kConsumed); }

std::unique_ptr<core_pipeline::PipelineHandler> take_engine(const std::shared_ptr<HandlerSlot>& slot) {
  std::lock_guard lock(slot->mutex);
  return std::move(slot->engine);
}

// An engine outcome, or nothing when the handler had been consumed.
template <class T>
using Checked = std::optional<T>;

asio::awaitable<Checked<Result<core_pipeline::PipelineResult, core_pipeline::PipelineError>>> await_result(
    std::unique_ptr<core_pipeline::PipelineHandler> handler) {
  if (!handler) co_return std::nullopt;
  co_return co_await core_pipeline::PipelineHandler::result(std::move(*handler));
}

asio::awaitable<Checked<Result<core_pipeline::PipelineSnapshot, core_pipeline::PipelineError>>> await_pause(
    std::shared_ptr<HandlerSlot> slot, std::unique_ptr<core_pipeline::PipelineHandler> handler) {
  if (!handler) co_return std::nullopt;
  auto snapshot = co_await handler->pause();
  // The run ended before it took the request: its outcome is still in the handler, so it goes back into
  // the slot and result() delivers it.
  if (!snapshot && snapshot.error().kind() == core_pipeline::PipelineError::Kind::ChannelClosed) {
    std::lock_guard lock(slot->mutex);
    slot->engine = std::move(handler);
  }
  co_return snapshot;
}

using ControlOutcome = Checked<Result<void, core_pipeline::PipelineError>>;

asio::awaitable<ControlOutcome> settled(ControlOutcome outcome) { co_return outcome; }

// resume_in_place(), abort() and snapshot(): a non-waiting request, sent at once, whose outcome the future carries.
template <auto kSend>
asio::awaitable<ControlOutcome> send_control(const std::shared_ptr<HandlerSlot>& slot) {
  ControlOutcome outcome;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->engine) outcome = (slot->engine.get()->*kSend)();
  }
  return settled(std::move(outcome));
}

nb::object control_done(ControlOutcome done) {
  if (!done) raise_consumed();
  if (!*done) raise_pipeline_error(done->error());
  return nb::none();
}

nb::object progress(nb::handle self) {
  // A blocking call: refused on the runtime's own workers (a plain stage callback runs on one), whose
  // progress it would hold up.
  if (runtime::on_worker_thread()) {
    bridge::raise_runtime_error(
        "progress() cannot block a runtime worker thread; call it from an event loop or another thread");
  }
  const auto& slot = bridge::self_instance<PyPipelineHandler>(self).slot;
  std::optional<core_pipeline::PipelineProgress> reading;
  {
    bridge::Unlocked release;
    std::lock_guard lock(slot->mutex);
    if (slot->engine) reading = slot->engine->progress_report();
  }
  if (!reading) return nb::none();
  return workflow::progress_snapshot_object({.current_stage_index = reading->current_stage_index,
                                             .total_stages = reading->total_stages,
                                             .percent = reading->percent});
}

asio::awaitable<std::optional<PyPipelineEvent>> next_event(std::shared_ptr<EventSource> source) {
  auto guard = co_await source->lock.write();
  while (source->receiver) {
    auto item = co_await source->receiver->recv();
    if (auto* event = std::get_if<core_pipeline::PipelineEvent>(&item)) co_return py_pipeline_event(*event);
    if (std::holds_alternative<runtime::Lagged>(item)) continue;  // overwritten events are skipped
    source->receiver.reset();                                     // closed: the run and its stages are done
  }
  co_return std::nullopt;
}

}  // namespace

nb::object handler_object(core_pipeline::PipelineHandler handler) {
  // Subscribed before the run could publish: the stream sees the run's first events.
  auto events = std::make_shared<EventSource>(handler.stream_events());
  auto slot = std::make_shared<HandlerSlot>();
  slot->engine = std::make_unique<core_pipeline::PipelineHandler>(std::move(handler));
  return nb::cast(PyPipelineHandler{std::move(slot), std::move(events)});
}

void register_pipeline_handler(nb::module_& m) {
  using core_pipeline::PipelineError, core_pipeline::PipelineResult, core_pipeline::PipelineSnapshot;
  bridge::HandleClass<&PyPipelineEventStream::events> stream(m, "_PipelineEventStream", kStreamDoc);
  stream.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  stream.awaitable("__anext__", &next_event, [](std::optional<PyPipelineEvent> event) -> nb::object {
    if (!event) bridge::raise_stop_async_iteration("stream exhausted");
    return nb::cast(std::move(*event));
  });

  // The loop first: with none running, a call fails and leaves the handler as it was.
  bridge::HandleClass<&PyPipelineHandler::slot> cls(m, "PipelineHandler", kHandlerDoc);
  cls.awaitable(
      "result", [](const std::shared_ptr<HandlerSlot>& slot) { return await_result(take_engine(slot)); },
      [](Checked<Result<PipelineResult, PipelineError>> outcome) -> nb::object {
        if (!outcome) raise_consumed();
        if (!*outcome) raise_pipeline_error(outcome->error());
        return result_object(std::move(**outcome));
      },
      bridge::loop_first, nb::sig("def result(self)"), "Await the final pipeline result.");
  cls.def(
      "stream_events",
      [](nb::handle self) { return PyPipelineEventStream{bridge::self_instance<PyPipelineHandler>(self).events}; },
      nb::sig("def stream_events(self)"),
      "Create an async iterator over intermediate events from pipeline stages.\n\n"
      "Every stream of one handler draws from one subscription made before the run started: each event is\n"
      "delivered once, to whichever stream asks first. The stream ends once the run has finished.");
  cls.awaitable(
      "pause", [](const std::shared_ptr<HandlerSlot>& slot) { return await_pause(slot, take_engine(slot)); },
      [](Checked<Result<PipelineSnapshot, PipelineError>> snapshot) -> nb::object {
        if (!snapshot) raise_consumed();
        if (!*snapshot) raise_pipeline_error(snapshot->error());
        return snapshot_object(std::move(**snapshot));
      },
      bridge::loop_first, nb::sig("def pause(self)"),
      "Pause the running pipeline and return a snapshot.\n\n"
      "Resume it with ``Pipeline.resume(snapshot)``. When the run has already finished this raises\n"
      "``PipelineError`` (channel closed) and ``result()`` still gives the run's outcome.");
  cls.awaitable("resume_in_place", &send_control<&core_pipeline::PipelineHandler::resume_in_place>, &control_done,
                bridge::loop_first, nb::sig("def resume_in_place(self)"), "Resume a paused pipeline in place.");
  cls.awaitable("snapshot", &send_control<&core_pipeline::PipelineHandler::snapshot>, &control_done, bridge::loop_first,
                nb::sig("def snapshot(self)"),
                "Capture a snapshot without stopping the pipeline.\n\n"
                "Not supported yet: it currently raises ``PipelineError``; use ``pause()``.");
  cls.awaitable("abort", &send_control<&core_pipeline::PipelineHandler::abort>, &control_done, bridge::loop_first,
                nb::sig("def abort(self)"), "Abort the running pipeline.");
  cls.def("progress", &progress, nb::sig("def progress(self)"),
          "Snapshot the pipeline's current progress without affecting execution.\n\n"
          "Returns a ``ProgressSnapshot``, or None once ``result()`` or ``pause()`` has taken the handler.");
  cls.def("__repr__", [](nb::handle) { return "PipelineHandler(...)"; });
}

}  // namespace travik::python::pipeline
