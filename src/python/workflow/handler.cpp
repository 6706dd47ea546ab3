// WorkflowHandler. The engine handle is shared, never locked across a wait: a snapshot that waits on a busy
// run holds nothing, so abort(), pause() and the others are never queued behind it.
#include "python/workflow/handler.h"

#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"
#include "python/bridge/in_place_awaitable.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/usage.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"
#include "python/workflow/result.h"
#include "python/workflow/workflow_errors.h"
#include "workflow/shared_event_stream.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <type_traits>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

constexpr const char* kHandlerDoc =
    "Handle to a running workflow.\n\nUse `result()` to await the final result, or `stream_events()` to\n"
    "iterate over intermediate events published by steps.\n\nExample:\n"
    "    >>> handler = await wf.run(prompt=\"Hello\")\n    >>> result = await handler.result()\n"
    "    >>> print(result.to_dict())";
constexpr const char* kEventStreamDoc =
    "Async iterator over streamed workflow events.\n\nImplements the Python `__aiter__` / `__anext__` protocol so "
    "it can be\nused with `async for`.\n\nThe stream terminates when it receives a `\"travik::StreamEnd\"` "
    "sentinel\nevent from the event loop, or when the underlying broadcast channel closes.";

// The mutex guards both other fields. `consumed` goes from false to true once and never back, and
// from then on `engine` is null.
struct HandlerSlot {
  std::mutex mutex;
  std::shared_ptr<const core_workflow::WorkflowHandler> engine;
  bool consumed = false;
};

// One receiver shared by every _EventStream of a handler.
using StreamCell = core_workflow::SharedEventStream;

// The slot sits behind a pointer because a mutex cannot be moved, while this struct is moved into
// its Python object. The stream is held apart from the slot, so events can still be read after
// `result()` has emptied it.
struct PyWorkflowHandler {
  std::shared_ptr<HandlerSlot> slot;
  std::shared_ptr<StreamCell> stream;
  std::optional<bridge::LoopExecutor> home;
};
// Another `stream_events()` call gives a new object over the same cell, not a new subscription.
struct PyEventStream {
  std::shared_ptr<StreamCell> stream;
};

[[noreturn]] void raise_consumed() {
  bridge::raise_binding_error(bridge::BindingError::workflow("Handler already consumed"));
}

// The engine handle for one call, or null once `result()` has taken it. `take` empties the slot, so the
// handle then lives only in the result's task: cancelling that task drops it and aborts the run.
std::shared_ptr<const core_workflow::WorkflowHandler> engine_of(nb::handle self, bool take = false) {
  auto& slot = *bridge::self_instance<PyWorkflowHandler>(self).slot;
  std::lock_guard lock(slot.mutex);
  // Tested under the same lock that sets it, so of two `result()` calls racing on different
  // threads only one gets the handle.
  if (slot.consumed) return nullptr;
  if (!take) return slot.engine;
  slot.consumed = true;
  // A call that copied the pointer earlier, such as a waiting snapshot, keeps its own reference
  // and is not disturbed by the slot being emptied.
  return std::move(slot.engine);
}

// A consumed handler still answers with an awaitable; its future carries the error.
nb::object consumed_awaitable() {
  // The value is a dummy: the task has to succeed so that the converter runs, and the converter
  // raises. A second `result()` call therefore returns normally and fails when it is awaited.
  auto task = []() -> asio::awaitable<bool> { co_return true; };
  return bridge::to_python_awaitable(task(), [](bool) -> nb::object { raise_consumed(); });
}

nb::object none_or_raise(const Result<void, core_workflow::WorkflowError>& sent) {
  if (!sent) raise_workflow_error(sent.error());
  return nb::none();
}

// `read(engine)` as an awaitable resolved at once with `convert` of its value: control messages and the
// running totals never wait.
template <class Read, class Convert>
nb::object engine_value(nb::handle self, Read read, Convert convert) {
  auto engine = engine_of(self);
  if (!engine) return consumed_awaitable();
  // The engine and `read` are parameters and not captures. A coroutine copies or moves its
  // parameters into its own frame, whereas captures stay in the lambda object, which is gone once
  // this function returns and the coroutine may still have to run.
  auto task = [](std::shared_ptr<const core_workflow::WorkflowHandler> engine,
                 Read read) -> asio::awaitable<std::invoke_result_t<Read&, const core_workflow::WorkflowHandler&>> {
    // std::invoke accepts both forms used here: a pointer to a member function, as for `pause`,
    // and a closure taking the engine, as for `respond_to_input`.
    co_return std::invoke(read, *engine);
  };
  return bridge::to_python_awaitable(task(std::move(engine), std::move(read)), std::move(convert));
}

using ControlMessage = Result<void, core_workflow::WorkflowError> (core_workflow::WorkflowHandler::*)() const;

// A method sending one control message; its awaitable gives None or raises the run's error.
nb::object control(nb::handle self, ControlMessage message) { return engine_value(self, message, none_or_raise); }

// Taking the pointer by value puts a reference into the coroutine frame, which keeps the engine
// handle alive for as long as the wait lasts. The same holds for take_snapshot below.
asio::awaitable<Result<core_workflow::WorkflowResult, core_workflow::WorkflowError>> await_result(
    std::shared_ptr<const core_workflow::WorkflowHandler> engine) {
  co_return co_await engine->await_result();
}

asio::awaitable<Result<core_workflow::WorkflowSnapshot, core_workflow::WorkflowError>> take_snapshot(
    std::shared_ptr<const core_workflow::WorkflowHandler> engine) {
  co_return co_await engine->snapshot();
}

using StreamStep = std::optional<core_workflow::StreamItem>;

asio::awaitable<StreamStep> next_event(std::shared_ptr<StreamCell> cell) { co_return co_await cell->next(); }

}  // namespace

nb::object make_handler_object(core_workflow::WorkflowHandler handler, std::optional<bridge::LoopExecutor> home) {
  // The receiver has to be fetched before `handler` is moved into the slot below. Afterwards the
  // local object is only a moved-from shell.
  auto receiver = handler.stream_events();
  if (!receiver) bridge::raise_panic("WorkflowHandler must expose a pre-subscribed initial stream");
  auto stream = std::make_shared<StreamCell>(std::move(receiver));
  auto slot = std::make_shared<HandlerSlot>();
  slot->engine = std::make_shared<const core_workflow::WorkflowHandler>(std::move(handler));
  return nb::cast(PyWorkflowHandler{std::move(slot), std::move(stream), std::move(home)});
}

void register_handler(nb::module_& m) {
  bridge::HandleClass<&PyEventStream::stream> stream(m, "_EventStream", kEventStreamDoc);
  stream.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  stream.awaitable("__anext__", &next_event, [](StreamStep step) -> nb::object {
    // StopAsyncIteration is how an async iterator tells `async for` to end normally, so an empty
    // step finishes the loop and does not surface there as an error.
    if (!step) bridge::raise_stop_async_iteration("stream exhausted");
    return make_event_object(py_event_from_engine_event(**step));
  });

  nb::class_<PyWorkflowHandler>(m, "WorkflowHandler", kHandlerDoc, nb::is_final())
      .def(
          "result",
          [](nb::handle self) {
            // Takes the handle out of the slot. After this, `pause()`, `abort()`, `snapshot()` and
            // the totals answer with the consumed error, even while the result is still pending;
            // `stream_events()` goes on working because it never asks the slot.
            auto engine = engine_of(self, true);
            if (!engine) return consumed_awaitable();
            auto convert = [](Result<core_workflow::WorkflowResult, core_workflow::WorkflowError> result) {
              if (!result) raise_workflow_error(result.error());
              return make_result_object(*result);
            };
            // Waited for on the loop's own thread: a run homed there ends on it, so its result comes back
            // without a hand-off to a worker and back; on the run's own queue, in the callback the run ends in.
            const auto& home = bridge::self_instance<PyWorkflowHandler>(self).home;
            // Both conditions have to hold: the handler has a home loop, and that home serves the
            // loop making this call. `engine` is moved only inside the branch taken, so it is
            // still whole when control falls through to the general path.
            if (home) {
              auto caller = bridge::CallerLoop::current();
              if (home->serves(caller))
                return bridge::to_python_awaitable_on(caller, *home, await_result(std::move(engine)), convert);
            }
            return bridge::to_python_awaitable_on_loop(await_result(std::move(engine)), convert);
          },
          nb::sig("def result(self)"), "Await the final workflow result.")
      .def(
          "stream_events",
          [](nb::handle self) { return PyEventStream{bridge::self_instance<PyWorkflowHandler>(self).stream}; },
          nb::sig("def stream_events(self)"), "Create an async iterator over intermediate events.")
      .def(
          "pause", [](nb::handle self) { return control(self, &core_workflow::WorkflowHandler::pause); },
          nb::sig("def pause(self)"), "Pause the running workflow.")
      .def(
          "resume_in_place",
          [](nb::handle self) { return control(self, &core_workflow::WorkflowHandler::resume_in_place); },
          nb::sig("def resume_in_place(self)"), "Resume a paused workflow in place.")
      .def(
          "abort", [](nb::handle self) { return control(self, &core_workflow::WorkflowHandler::abort); },
          nb::sig("def abort(self)"), "Abort the running workflow.")
      .def(
          "respond_to_input",
          [](nb::handle self, nb::handle request_id, nb::handle response) {
            std::string id;
            Json value;
            // Tried first, because an InputResponseEvent is not a string and the string check
            // below would refuse it.
            if (auto answer = input_response_of(request_id)) {
              // An InputResponseEvent carries its own answer; the second argument is not looked at.
              id = std::move(answer->first);
              value = std::move(answer->second);
            } else {
              id = bridge::arg_str(request_id, "request_id");
              // None is also the parameter's default, so an explicit None cannot be told from a
              // missing response and is refused as well.
              if (response.is_none()) {
                bridge::raise_type_error("respond_to_input: 'response' is required when 'request_id' is a string");
              }
              // Converted during the call and not in the task, so a value that cannot be converted
              // raises straight from `respond_to_input()` and nothing is sent.
              value = convert::py_to_json_with_refs(response);
            }
            // The closure owns the id and the value, since the locals here are gone by the time
            // the task may run.
            return engine_value(
                self,
                [id = std::move(id), value = std::move(value)](const core_workflow::WorkflowHandler& h) {
                  return h.respond_to_input(id, value);
                },
                none_or_raise);
          },
          nb::arg("request_id").none(), nb::arg("response").none() = nb::none(),
          nb::sig("def respond_to_input(self, request_id, response=None)"),
          "Respond to an input request from a workflow step.")
      .def(
          "snapshot",
          [](nb::handle self) {
            // Copies the reference and leaves the slot filled, so the handler stays usable during
            // and after the snapshot.
            auto engine = engine_of(self);
            if (!engine) return consumed_awaitable();
            return bridge::to_python_awaitable(
                take_snapshot(std::move(engine)),
                [](Result<core_workflow::WorkflowSnapshot, core_workflow::WorkflowError> snapshot) {
                  if (!snapshot) raise_workflow_error(snapshot.error());
                  auto text = snapshot->to_json();
                  // Serializing can fail separately from taking the snapshot; both failures raise
                  // the same kind of workflow error. The caller gets JSON text as a str, not a
                  // dict.
                  if (!text) raise_workflow_error(text.error());
                  return nb::str(text->data(), text->size());
                });
          },
          nb::sig("def snapshot(self)"), "Capture a snapshot of the current workflow state.")
      .def(
          "usage_total",
          [](nb::handle self) {
            // The total comes back as a plain value and not as a Result, so the converter has no
            // error to check.
            return engine_value(self, &core_workflow::WorkflowHandler::usage_total,
                                [](const events::TokenUsage& usage) { return nb::cast(types::PyTokenUsage{usage}); });
          },
          nb::sig("def usage_total(self)"), "Snapshot the running aggregate `TokenUsage` for this workflow run.")
      .def(
          "cost_total_usd",
          [](nb::handle self) {
            return engine_value(self, &core_workflow::WorkflowHandler::cost_total_usd,
                                [](double cost) { return nb::float_(cost); });
          },
          nb::sig("def cost_total_usd(self)"), "Snapshot the running aggregate cost in USD for this workflow run.")
      .def("__repr__", [](nb::handle) { return "WorkflowHandler(...)"; });
  bridge::finish_type(nb::type<PyWorkflowHandler>());
}

}  // namespace travik::python::workflow
