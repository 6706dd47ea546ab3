// The @step decorator and the invocation of a Python step. A plain function runs on a kept blocking thread: from a
// run homed on the loop that started it, the step is handed off there, with no task of its own, and settles where it
// ended, where the run's loop then routes its outputs; otherwise (a deadline, a concurrency limit, a run on the pool)
// the step task waits on a cancellable channel, so the engine's step deadline fires on time even while the function is
// still running. An async function's coroutine runs on the loop that started the run.
#include "python/bridge/errors.h"
#include "python/workflow/step_decorator.h"

#include "base/debug_text.h"
#include "base/runtime/kept_turns.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/runtime.h"
#include "events/event_types.h"
#include "python/bridge/args.h"
#include "python/bridge/call_span.h"
#include "python/bridge/classes.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/exit_unwind.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/instance.h"
#include "python/bridge/kept_thread_state.h"
#include "python/bridge/loop_delivery.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_waker_internal.h"
#include "python/bridge/start_now.h"
#include "python/families.h"
#include "python/workflow/context.h"
#include "python/workflow/current_session.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>

#include <atomic>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

constexpr const char* kStepWrapperDoc =
    "Internal wrapper created by the `@step` decorator.\n\n"
    "Holds the Python async function and metadata for registration with the workflow engine:\n\n"
    "    @step\n"
    "    async def analyze(ctx: Context, ev: Event) -> Event:\n"
    "        return Event(\"Analyzed\", text=ev.text)\n";

constexpr std::uint64_t kMaxConcurrency = (std::uint64_t{1} << 61) - 1;

std::vector<std::string> default_accepts() { return {kStartEventType}; }

// The accepted type from an `ev` or `event` annotation that is an Event class; the default on any doubt.
std::vector<std::string> infer_accepts(nb::handle function) {
  try {
    nb::object hints = nb::module_::import_("typing").attr("get_type_hints")(function);
    if (!nb::isinstance<nb::dict>(hints)) return default_accepts();
    nb::dict dict = nb::borrow<nb::dict>(hints);
    nb::object annotation;
    if (dict.contains("ev")) annotation = dict["ev"];
    else if (dict.contains("event")) annotation = dict["event"];
    else return default_accepts();
    nb::object is_sub = nb::module_::import_("builtins").attr("issubclass")(annotation, nb::type<PyEvent>());
    if (!nb::cast<bool>(is_sub)) return default_accepts();
    nb::object name = annotation.attr("__name__");
    if (!nb::isinstance<nb::str>(name)) return default_accepts();
    auto text = nb::cast<std::string>(name);
    if (text == "StartEvent") return {kStartEventType};
    if (text == "StopEvent") return {kStopEventType};
    if (text == "Event") return default_accepts();
    return {text};
  } catch (const nb::python_error& error) {
    if (!bridge::probe_may_swallow(error)) throw;
    return default_accepts();
  } catch (const nb::cast_error&) {
    return default_accepts();
  }
}

struct StepOptions {
  std::optional<std::vector<std::string>> accepts;
  std::vector<std::string> emits;
  std::uint64_t max_concurrency = 0;
};

nb::object decorate(nb::handle function, const StepOptions& options) {
  nb::object name = function.attr("__name__");
  if (!nb::isinstance<nb::str>(name)) {
    bridge::raise_type_error("step function __name__ must be a str");
  }
  nb::object flag = nb::module_::import_("inspect").attr("iscoroutinefunction")(function);
  if (!nb::isinstance<nb::bool_>(flag)) {
    bridge::raise_type_error("inspect.iscoroutinefunction did not return a bool");
  }
  PyStepWrapper wrapper;
  wrapper.name = nb::cast<std::string>(name);
  wrapper.is_async = nb::cast<bool>(flag);
  wrapper.accepts = options.accepts ? *options.accepts : infer_accepts(function);
  wrapper.emits = options.emits;
  wrapper.function = bridge::PyRef(function);
  wrapper.max_concurrency = options.max_concurrency;
  return nb::cast(std::move(wrapper));
}

// ---- invocation ----

struct StepHandlerState {
  std::string name;
  bridge::PyRef function;
  bridge::CallerLoop caller;  // empty in a registration kept across runs: each run's own is in its context
  bool is_async;
};

// Bumped by every change to a wrapper, so registrations kept across runs are made again.
std::atomic<std::uint64_t> wrapper_generation{0};

// The loop and context the step runs for: its registration's, else the run's.
const bridge::CallerLoop& caller_of(const StepHandlerState& state, const core_workflow::Context& context) {
  if (state.caller.state()) return state.caller;
  return *static_cast<const bridge::CallerLoop*>(context.inner()->extension.get());
}

using Converted = std::variant<core_workflow::StepOutput, std::string>;

// The engine event of a returned record. When `owned`, the caller's reference to the returned value is its
// only one, so a record nothing else refers to is about to be dropped and gives up its data instead of
// copying it.
events::BoxedEvent returned_event(nb::handle object, const PyEvent& record, bool owned) {
  if (owned && Py_REFCNT(object.ptr()) == 1) return py_event_into_engine_event(const_cast<PyEvent&>(record));
  return py_event_to_engine_event(record);
}

// What the function returned, as the engine's step output or the failure text. Lock held.
Converted convert_return(nb::handle value, bool owned = false) {
  if (value.is_none()) return core_workflow::StepOutput::none();
  if (const auto* single = event_record(value))
    return core_workflow::StepOutput::single(returned_event(value, *single, owned));
  if (nb::isinstance<nb::list>(value)) {
    const bool list_owned = owned && Py_REFCNT(value.ptr()) == 1;
    std::vector<events::BoxedEvent> out;
    for (nb::handle item : nb::borrow<nb::list>(value)) {
      const auto* record = event_record(item);
      if (!record) return not_an_event_text(item);
      out.push_back(returned_event(item, *record, list_owned));
    }
    return core_workflow::StepOutput::multiple(std::move(out));
  }
  return fmt::format("step must return an Event, list of Events, or None: {}", not_an_event_text(value));
}

core_workflow::StepResult step_failure(std::string text) {
  return fail(core_workflow::WorkflowError::other(fmt::format("Workflow error: {}", text)));
}

core_workflow::StepResult from_converted(Converted converted) {
  if (auto* output = std::get_if<core_workflow::StepOutput>(&converted)) return std::move(*output);
  return step_failure(std::move(std::get<std::string>(converted)));
}

// The run's session-reference registry; set when the context is made and never replaced.
core_workflow::SharedRegistry run_registry(const core_workflow::Context& context) {
  return context.inner()->session_refs;
}

// The Python event and context for one call, converted with the run's registry current. Lock held.
nb::object call_arguments(const events::Event& event, const core_workflow::Context& context) {
  ScopedFallbackRegistry current(run_registry(context));
  return nb::make_tuple(make_context_object(context), make_event_object(py_event_from_engine_event(event)));
}

// The same for an event this call owns: its data moves into the Python record.
nb::object call_arguments(events::BoxedEvent event, const core_workflow::Context& context) {
  ScopedFallbackRegistry current(run_registry(context));
  return nb::make_tuple(make_context_object(context), make_event_object(py_event_from_engine_event(std::move(event))));
}

// What a step's coroutine returned, as the engine's step output or the failure text. Lock held.
Converted convert_result(nb::handle value, bool owned = false) {
  try {
    return convert_return(value, owned);
  } catch (nb::python_error& error) {
    return bridge::describe_exception(error.value());
  }
}

// A run routed on its loop's thread starts the coroutine at once, on the thread that dispatches the step: a
// step that ends without suspending costs no loop turn and no task. The registry is set in the step's
// contextvars context, so it stays current across the step's awaits. Lock held. The result, or the task that
// goes on running the step.
std::variant<core_workflow::StepResult, bridge::PyRef> start_now(const StepHandlerState& state,
                                                                 events::BoxedEvent event,
                                                                 const core_workflow::Context& context) {
  Converted done;
  try {
    nb::object coroutine = state.function.get()(*call_arguments(std::move(event), context));
    auto started = bridge::start_now(caller_of(state, context), coroutine, session_context_var(),
                                     session_registry_handle(run_registry(context)), bridge::span_value(context.span));
    switch (started.kind) {
      case bridge::StartedNow::Kind::Returned: done = convert_result(started.value, true); break;
      case bridge::StartedNow::Kind::Raised: done = bridge::describe_exception(started.value); break;
      case bridge::StartedNow::Kind::Cancelled: done = std::string("CancelledError"); break;
      case bridge::StartedNow::Kind::Suspended: return bridge::PyRef(started.value);
    }
  } catch (nb::python_error& error) {
    done = bridge::exception_text(error);
  }
  return from_converted(std::move(done));
}

// The rest of a step whose coroutine suspended: the task's outcome.
asio::awaitable<core_workflow::StepResult> await_step_task(bridge::CallerLoop caller, bridge::PyRef task) {
  auto outcome = co_await bridge::await_loop_task<Converted>(std::move(caller), std::move(task),
                                                             [](nb::handle value) { return convert_result(value); });
  if (!outcome) co_return step_failure(std::move(outcome.error()));
  co_return from_converted(std::move(*outcome));
}

asio::awaitable<core_workflow::StepResult> invoke_now(const StepHandlerState& state, events::BoxedEvent event,
                                                      const core_workflow::Context& context) {
  auto started = start_now(state, std::move(event), context);
  if (auto* done = std::get_if<core_workflow::StepResult>(&started)) co_return std::move(*done);
  co_return co_await await_step_task(caller_of(state, context), std::get<bridge::PyRef>(std::move(started)));
}

class StartHere final : public core_workflow::StepStarter {
 public:
  explicit StartHere(std::shared_ptr<const StepHandlerState> state) : state_(std::move(state)) {}
  bool ready(const core_workflow::Context& context) const override {
    return bridge::can_start_now(caller_of(*state_, context));
  }
  core_workflow::StepStart start(events::BoxedEvent event, core_workflow::Context context) const override {
    auto started = start_now(*state_, std::move(event), context);
    if (auto* done = std::get_if<core_workflow::StepResult>(&started)) return std::move(*done);
    return await_step_task(caller_of(*state_, context), std::get<bridge::PyRef>(std::move(started)));
  }

 private:
  std::shared_ptr<const StepHandlerState> state_;
};

// Elsewhere the coroutine is made and run on the run's loop thread; this task only waits, so a burst of
// steps reaches the loop in one hand-off.
asio::awaitable<core_workflow::StepResult> invoke_async(std::shared_ptr<const StepHandlerState> state,
                                                        events::BoxedEvent event, core_workflow::Context context) {
  bridge::CallerLoop caller = caller_of(*state, context);
  if (bridge::can_start_now(caller)) co_return co_await invoke_now(*state, std::move(event), context);
  auto start = [state, event = std::move(event), context = std::move(context)]() -> nb::object {
    // The coroutine runs inside `_travik_run_step`, which sets the run's registry in the task's context
    // variable, so the registry stays current across the step's awaits.
    nb::object coroutine = state->function.get()(*call_arguments(*event, context));
    return run_step_helper()(session_registry_handle(run_registry(context)), coroutine,
                             bridge::span_value(context.span));
  };
  auto outcome = co_await bridge::run_coroutine_on_loop<Converted>(
      std::move(caller), std::move(start), [](nb::handle value) { return convert_return(value); });
  if (!outcome) co_return step_failure(std::move(outcome.error()));
  co_return from_converted(std::move(*outcome));
}

// A failed reset is dropped: the call's own outcome stands.
void reset_context_var(nb::handle variable, nb::handle token) {
  if (PyContextVar_Reset(variable.ptr(), token.ptr()) != 0) PyErr_Clear();
}

// Lock held: whether `caller`'s loop is closed (a loop that cannot tell counts as open).
bool loop_closed(const bridge::CallerLoop& caller) {
  static PyObject* is_closed_name = bridge::detail::interned("is_closed");
  nb::object closed = nb::steal(PyObject_CallMethodNoArgs(caller.loop().ptr(), is_closed_name));
  if (!closed.is_valid()) PyErr_Clear();
  return closed.ptr() == Py_True;
}

// The one place a plain step's function is called, lock held; the event's data moves into the Python record.
core_workflow::StepResult call_plain_locked(const StepHandlerState& state, events::BoxedEvent event,
                                            const core_workflow::Context& context) {
  ScopedFallbackRegistry current(run_registry(context));
  try {
    nb::object args = call_arguments(std::move(event), context);
    // The run's registry is also set in the context variable around the call, and reset afterwards.
    nb::object variable = session_context_var();
    nb::object token =
        nb::steal(PyContextVar_Set(variable.ptr(), session_registry_handle(run_registry(context)).ptr()));
    if (!token.is_valid()) throw nb::python_error();
    nb::object value;
    try {
      bridge::CurrentSpanScope in_span(context.span);
      value = nb::steal(
          bridge::stopping_at_exit([&] { return PyObject_Call(state.function.get().ptr(), args.ptr(), nullptr); }));
      if (!value.is_valid()) throw nb::python_error();
    } catch (nb::python_error&) {
      reset_context_var(variable, token);
      throw;
    }
    reset_context_var(variable, token);
    args.reset();
    return from_converted(convert_return(value, true));
  } catch (nb::python_error& error) {
    return step_failure(bridge::exception_text(error));
  }
}

// Runs on a blocking thread, without the lock: the whole call holds it. With `closed`, also tells whether the
// caller's loop has closed by the time the function returned.
core_workflow::StepResult call_plain(const StepHandlerState& state, events::BoxedEvent event,
                                     const core_workflow::Context& context, bool* closed = nullptr) {
  // A kept thread takes the lock for every step it runs: it keeps its thread state instead of making one each time.
  if (runtime::detail::on_kept_thread()) bridge::keep_thread_state();
  nb::gil_scoped_acquire gil;
  auto result = call_plain_locked(state, std::move(event), context);
  if (closed) *closed = loop_closed(caller_of(state, context));
  return result;
}

asio::awaitable<core_workflow::StepResult> invoke_plain(std::shared_ptr<const StepHandlerState> state,
                                                        events::BoxedEvent event, core_workflow::Context context) {
  auto [tx, rx] = runtime::make_oneshot<core_workflow::StepResult>();
  runtime::detail::post_kept([state, event = std::move(event), context, tx = std::move(tx)]() mutable {
    tx.send(call_plain(*state, std::move(event), context));
  });
  // Cancellable: at the step's deadline the engine stops waiting here while the function still runs.
  auto result = co_await rx.recv();
  if (!result) co_return step_failure("step call ended without a result");
  co_return std::move(*result);
}

// A plain step of a run homed on its loop's thread: the function runs on a kept thread, which then settles it there
// and lets the run's loop route its outputs there too. The plain steps that routing hands off queue on the same
// thread (base/runtime/kept_turns.h), so a chain or a fan-out of plain steps neither wakes the loop's thread nor waits
// for the interpreter lock between steps.
class HandOffPlain final : public core_workflow::StepHandOff {
 public:
  explicit HandOffPlain(std::shared_ptr<const StepHandlerState> state) : state_(std::move(state)) {}
  bool ready(const core_workflow::Context& context) const override {
    const auto& caller = caller_of(*state_, context);
    return bridge::delivers_here(caller) || runtime::KeptTurn::serving(caller.state().get());
  }
  void hand_off(events::BoxedEvent event, core_workflow::Context context,
                core_workflow::StepDone done) const noexcept override {
    bridge::CallerLoop caller = caller_of(*state_, context);
    const bool here = runtime::KeptTurn::serving(caller.state().get());
    auto job = [state = state_, caller = std::move(caller), event = std::move(event), context = std::move(context),
                done = std::move(done)]() mutable {
      bool closed = false;
      auto result = runtime::KeptTurn::calling([&] { return call_plain(*state, std::move(event), context, &closed); });
      // As a job for a loop that is gone: dropped, so the run goes no further without its loop.
      if (closed) return;
      runtime::KeptTurn serving(caller.state().get());
      done(std::move(result));
    };
    if (here) runtime::KeptTurn::queue_here(std::move(job));
    else runtime::KeptTurn::post(std::move(job));
  }

 private:
  std::shared_ptr<const StepHandlerState> state_;
};

std::uint64_t arg_concurrency(nb::handle value) {
  auto limit = bridge::arg_u64(value, "max_concurrency");
  return limit;
}

PyStepWrapper& wrapper_of(nb::handle self) { return bridge::self_instance<PyStepWrapper>(self); }

}  // namespace

std::uint64_t step_wrappers_generation() { return wrapper_generation.load(std::memory_order_relaxed); }

core_workflow::StepRegistration make_run_bound_step_registration(const PyStepWrapper& wrapper,
                                                                 std::optional<core_workflow::Duration> timeout) {
  return make_step_registration(wrapper, bridge::CallerLoop(), timeout);
}

core_workflow::StepRegistration make_step_registration(const PyStepWrapper& wrapper, const bridge::CallerLoop& caller,
                                                       std::optional<core_workflow::Duration> timeout) {
  if (wrapper.max_concurrency > kMaxConcurrency) {
    bridge::raise_value_error(fmt::format("max_concurrency of step '{}' is above {}", wrapper.name,
                                          static_cast<unsigned long long>(kMaxConcurrency)));
  }
  if (!wrapper.function) {
    bridge::raise_runtime_error("step function was released");
  }
  auto state = std::make_shared<const StepHandlerState>(
      StepHandlerState{wrapper.name, bridge::PyRef(wrapper.function.get()), caller, wrapper.is_async});
  core_workflow::StepHandler handler = [state](events::BoxedEvent event, core_workflow::Context context) {
    return state->is_async ? invoke_async(state, std::move(event), std::move(context))
                           : invoke_plain(state, std::move(event), std::move(context));
  };
  std::vector<std::string_view> accepts, emits;
  for (const auto& name : wrapper.accepts) accepts.push_back(events::intern_event_type(name));
  for (const auto& name : wrapper.emits) emits.push_back(events::intern_event_type(name));
  auto registration = core_workflow::StepRegistration::make(wrapper.name, std::move(accepts), std::move(handler),
                                                            static_cast<std::size_t>(wrapper.max_concurrency), timeout,
                                                            std::move(emits));
  // A coroutine step lives on its loop's thread, and a plain one reports back there: a run of either kind may
  // run on that thread too.
  registration.runs_at_home = true;
  if (wrapper.is_async) registration.starter = std::make_shared<const StartHere>(state);
  else registration.hand_off = std::make_shared<const HandOffPlain>(state);
  return registration;
}

void register_step_decorator(nb::module_& m) {
  // The function's globals usually reach back to the module that holds the wrapper, so the wrapper takes part
  // in cycle collection; otherwise such a cycle would never be freed.
  nb::class_<PyStepWrapper> cls(m, "_StepWrapper", kStepWrapperDoc, nb::is_final(),
                                nb::type_slots(bridge::gc_slots<&PyStepWrapper::function>()));
  cls.def_prop_ro(
      "name", [](nb::handle self) { return wrapper_of(self).name; }, "The step name (derived from the function name).");
  bridge::def_property(
      cls, "accepts", [](nb::handle self) { return wrapper_of(self).accepts; },
      [](nb::handle self, nb::handle value) {
        wrapper_of(self).accepts = bridge::arg_text_sequence(value, "accepts");
        ++wrapper_generation;
      },
      "Event type identifiers this step accepts.");
  bridge::def_property(
      cls, "emits", [](nb::handle self) { return wrapper_of(self).emits; },
      [](nb::handle self, nb::handle value) {
        wrapper_of(self).emits = bridge::arg_text_sequence(value, "emits");
        ++wrapper_generation;
      },
      "Event type identifiers this step may emit.");
  bridge::def_property(
      cls, "max_concurrency", [](nb::handle self) { return wrapper_of(self).max_concurrency; },
      [](nb::handle self, nb::handle value) {
        wrapper_of(self).max_concurrency = arg_concurrency(value);
        ++wrapper_generation;
      },
      "Maximum concurrency (0 = unlimited).");
  cls.def(
         "__call__",
         [](nb::handle self, nb::handle ctx, nb::handle event) {
           const auto& function = wrapper_of(self).function;
           if (!function) {
             bridge::raise_runtime_error("step function was released");
           }
           return function.object()(ctx, event);
         },
         nb::arg("ctx").none(), nb::arg("event").none(), nb::sig("def __call__(self, ctx, event)"))
      .def("__repr__", [](nb::handle self) {
        const auto& w = wrapper_of(self);
        return fmt::format("_StepWrapper(name='{}', accepts={}, emits={})", w.name, debug_quoted_list(w.accepts),
                           debug_quoted_list(w.emits));
      });

  bridge::finish_type(nb::type<PyStepWrapper>());

  m.def(
      "step",
      [](nb::handle func, nb::handle accepts, nb::handle emits, nb::handle max_concurrency) -> nb::object {
        StepOptions options;
        if (!accepts.is_none()) options.accepts = bridge::arg_text_sequence(accepts, "accepts");
        if (!emits.is_none()) options.emits = bridge::arg_text_sequence(emits, "emits");
        options.max_concurrency = arg_concurrency(max_concurrency);
        if (!func.is_none()) return decorate(func, options);
        return nb::cpp_function([options](nb::args args) {
          if (args.size() == 0) {
            bridge::raise_index_error("tuple index out of range");
          }
          return decorate(args[0], options);
        });
      },
      nb::arg("func").none() = nb::none(), nb::kw_only(), nb::arg("accepts").none() = nb::none(),
      nb::arg("emits").none() = nb::none(), nb::arg("max_concurrency").none() = 0,
      nb::sig("def step(func=None, *, accepts=None, emits=None, max_concurrency=0)"));
}

}  // namespace travik::python::workflow
