// Native tasks as asyncio futures, and Python coroutines awaited from native tasks.
#include "python/bridge/async_bridge.h"
#include "python/bridge/in_place_awaitable.h"
#include "python/bridge/asyncio_attr.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/exit_unwind.h"
#include "python/bridge/loop_delivery.h"
#include "python/bridge/weak_ref.h"

#include "python/bridge/loop_waker_internal.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <nanobind/stl/string.h>

#include <atomic>

#include "base/diag/diagnostics.h"
#include "python/bridge/call_span.h"
#include "base/runtime/kept_worker.h"
#include "base/runtime/spawn_in_place.h"
#include "base/runtime/stage_probe.h"
#include "base/runtime/thread_reactor.h"
#include "python/bridge/loop_reactor.h"
#include "python/bridge/unlocked.h"

namespace travik::python::bridge {
namespace {

// State of one call into Python. `finished` picks exactly one of: the Python result, an error, or the
// task's cancellation.
struct PyCallState {
  std::move_only_function<void(nb::handle)> accept;
  std::move_only_function<void(std::optional<std::string>)> resume;
  std::atomic<bool> finished{false};
  // A weak reference to the future of the loop's task, set and read with the lock held. Held weakly, as asyncio
  // holds its tasks: the task of a closed loop is then collected with its frame (see DoneWatch).
  PyRef concurrent_future;
  std::shared_ptr<PyRef> raised;  // when set, receives the exception object (lock held)
};

void keep_exception(const std::shared_ptr<PyCallState>& state, nb::handle exception) {
  if (state->raised && !state->finished.load()) *state->raised = PyRef(exception);
}

void finish(const std::shared_ptr<PyCallState>& state, std::optional<std::string> error) {
  if (state->finished.exchange(true)) return;
  state->concurrent_future.reset();
  auto resume = std::move(state->resume);
  resume(std::move(error));
}

void on_python_done(const std::shared_ptr<PyCallState>& state, nb::handle future) {
  static PyObject* cancelled_name = detail::interned("cancelled");
  static PyObject* exception_name = detail::interned("exception");
  static PyObject* result_name = detail::interned("result");
  try {
    if (detail::call_method_no_args(future, cancelled_name).ptr() == Py_True) return finish(state, "CancelledError");
    nb::object exception = detail::call_method_no_args(future, exception_name);
    if (!exception.is_none()) {
      keep_exception(state, exception);
      return finish(state, describe_exception(exception));
    }
    nb::object result = detail::call_method_no_args(future, result_name);
    state->accept(result);
    finish(state, std::nullopt);
  } catch (nb::python_error& e) {
    keep_exception(state, e.value());
    finish(state, describe_exception(e.value()));
  } catch (const std::exception& e) {
    finish(state, e.what());
  }
}

// The future's done-callback holds its call through this, and nothing else holds the callback. Called, it
// hands the outcome over; freed uncalled (the future went with the task of a closed loop), it ends the call as
// cancelled rather than leaving it waiting for ever. Lock held.
class DoneWatch {
 public:
  explicit DoneWatch(std::shared_ptr<PyCallState> state) : state_(std::move(state)) {}
  DoneWatch(const DoneWatch&) = delete;
  DoneWatch& operator=(const DoneWatch&) = delete;
  ~DoneWatch() {
    if (!state_ || state_->finished.exchange(true)) return;
    PyObject *type, *error, *trace;
    PyErr_Fetch(&type, &error, &trace);
    state_->concurrent_future.reset();
    auto resume = std::move(state_->resume);
    resume(std::string("CancelledError"));
    PyErr_Restore(type, error, trace);
  }
  void done(nb::handle future) {
    if (std::shared_ptr<PyCallState> state = std::move(state_)) on_python_done(state, future);
  }

 private:
  std::shared_ptr<PyCallState> state_;
};

// The concurrent future of the loop's task while it lives. Lock held.
nb::object live_future(const PyCallState& state) {
  if (!state.concurrent_future) return {};
  return weak_target(state.concurrent_future.get().ptr());
}

// Runs on a worker, inside the task's strand: takes the lock, calls, and either finishes at once (plain
// result, error) or hands the coroutine to the caller's loop.
void begin_call(const std::shared_ptr<PyCallState>& state, const CallerLoop& caller, PyRef callable, PyRef args) {
  nb::gil_scoped_acquire gil;
  // Let go here, with the lock held: a coroutine passed in `args` is then held by its loop task alone, which a
  // closed loop lets go of (see DoneWatch).
  struct Release {
    PyRef& callable;
    PyRef& args;
    ~Release() {
      args.reset();
      callable.reset();
    }
  } release{callable, args};
  if (!gil.is_valid() || !nb::is_alive()) return finish(state, "the Python interpreter is shutting down");
  drain_pending_releases();
  // A fresh copy per call: a context can be entered by one thread at a time, and a call must not see
  // variables set by a sibling call.
  nb::object context = nb::steal(PyContext_Copy(caller.context().ptr()));
  if (!context.is_valid() || PyContext_Enter(context.ptr()) != 0) {
    std::string text = describe_exception(nb::python_error().value());
    return finish(state, text);
  }
  std::optional<std::string> error;
  bool pending = false;
  try {
    nb::object result;
    {
      runtime::KeptWorker kept;  // a plain function may do I/O or wait
      result =
          nb::steal(stopping_at_exit([&] { return PyObject_Call(callable.get().ptr(), args.get().ptr(), nullptr); }));
    }
    if (!result.is_valid()) throw nb::python_error();
    static nb::handle iscoroutine = asyncio_attr("iscoroutine");
    if (iscoroutine(result).ptr() == Py_True) {
      // Inside the entered context, so the task run_coroutine_threadsafe creates gets a copy of it.
      static nb::handle run_threadsafe = asyncio_attr("run_coroutine_threadsafe");
      nb::object future = run_threadsafe(result, caller.loop());
      nb::object weak = nb::steal(PyWeakref_NewRef(future.ptr(), nullptr));
      if (!weak.is_valid()) throw nb::python_error();
      state->concurrent_future = PyRef::steal(std::move(weak));
      auto watch = std::make_shared<DoneWatch>(state);
      future.attr("add_done_callback")(nb::cpp_function([watch](nb::handle done) { watch->done(done); }));
      pending = true;
    } else {
      state->accept(result);
    }
  } catch (nb::python_error& e) {
    keep_exception(state, e.value());
    error = describe_exception(e.value());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
  if (!pending) finish(state, std::move(error));
}

// Runs on the task's strand when the task is cancelled while Python works.
void cancel_call(const std::shared_ptr<PyCallState>& state) {
  if (state->finished.exchange(true)) return;
  {
    nb::gil_scoped_acquire gil;
    if (gil.is_valid() && nb::is_alive()) {
      if (nb::object future = live_future(*state); future.is_valid()) {
        static PyObject* cancel_name = detail::interned("cancel");
        nb::object ok = nb::steal(PyObject_CallMethodNoArgs(future.ptr(), cancel_name));
        if (!ok.is_valid()) PyErr_Clear();
      }
    }
    state->concurrent_future.reset();
  }
  auto resume = std::move(state->resume);
  resume(std::string("cancelled"));
}

}  // namespace

namespace {
// The state of the latest caller, kept until the next one replaces it or the interpreter exits (its context
// copy may hold objects of this module, which must be gone by then); read and written with the lock held.
std::shared_ptr<detail::CallerState>& latest_caller() {
  static auto* latest = [] {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { latest_caller().reset(); }));
    return new std::shared_ptr<detail::CallerState>();
  }();
  return *latest;
}
}  // namespace

std::optional<CallerLoop> CallerLoop::running_here() {
  // The latest caller's loop, when it runs on this thread, is the running loop here: asyncio's own look-up makes a
  // system call (it checks the process id) on every call.
  if (const auto& latest = latest_caller(); latest && loop_runs_on_this_thread(latest->loop.get()))
    return capture(nb::borrow(latest->loop.get()), latest->waker);
  static nb::handle get_running_loop_or_none = asyncio_attr("_get_running_loop");
  nb::object loop = get_running_loop_or_none();
  if (loop.is_none()) return std::nullopt;
  return capture(std::move(loop));
}

CallerLoop CallerLoop::for_native_task() {
  auto found = [&]() -> CallerLoop {
    if (auto running = running_here()) return std::move(*running);
    if (auto state = latest_caller()) {
      static PyObject* is_running_name = detail::interned("is_running");
      nb::object running = nb::steal(PyObject_CallMethodNoArgs(state->loop.get().ptr(), is_running_name));
      if (!running.is_valid()) throw nb::python_error();
      if (running.ptr() == Py_True) {
        CallerLoop caller;
        caller.state_ = std::move(state);
        return caller;
      }
    }
    // No awaitable is involved here, so asyncio's own error says it best.
    static nb::handle get_running_loop = asyncio_attr("get_running_loop");
    return capture(get_running_loop());
  };
  CallerLoop caller = found();
  // Inside a native task, the Python code run for it hangs its calls under the task's current span (none: roots),
  // not under the span of the context it borrows, which may be another caller's.
  if (!diag::in_task()) return caller;
  nb::object context = context_under(caller.context(), diag::current_span());
  if (context.ptr() == caller.context().ptr()) return caller;
  auto state = std::make_shared<detail::CallerState>();
  state->loop = PyRef(caller.loop());
  state->context = PyRef::steal(std::move(context));
  state->waker = caller.state_->waker;
  caller.state_ = std::move(state);
  return caller;
}

CallerLoop CallerLoop::current() {
  if (auto running = running_here()) return std::move(*running);
  // The usual first mistake is `asyncio.run(model.complete(...))`: the call runs before asyncio.run does.
  PyErr_SetString(PyExc_RuntimeError, kNoRunningLoop);
  throw nb::python_error();
}

CallerLoop CallerLoop::capture(nb::object loop, std::shared_ptr<detail::LoopWaker> waker) {
  nb::object context = nb::steal(PyContext_CopyCurrent());
  if (!context.is_valid()) throw nb::python_error();
  auto state = std::make_shared<detail::CallerState>();
  state->waker = waker ? std::move(waker) : detail::LoopWaker::for_loop(loop);
  state->loop = PyRef::steal(std::move(loop));
  state->context = PyRef::steal(std::move(context));
  latest_caller() = state;
  CallerLoop caller;
  caller.state_ = std::move(state);
  return caller;
}

nb::handle CallerLoop::loop() const noexcept { return state_->loop.get(); }
nb::handle CallerLoop::context() const noexcept { return state_->context.get(); }

namespace detail {

namespace {
// Holds back the waker's wake-ups from this thread while it lives (see LoopWaker::hold_wakes).
class HeldWakes {
 public:
  explicit HeldWakes(LoopWaker& waker) : waker_(waker) { waker_.hold_wakes(); }
  ~HeldWakes() { waker_.release_held_wake(); }  // lock held again by then
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

 private:
  LoopWaker& waker_;
};

// A lone call's executor on the loop thread, when the loop can also watch its sockets.
std::optional<LoopExecutor> lone_call_home(const CallerLoop& caller, LoopWaker& waker) {
  if (!waker.reactor(caller.loop())) return std::nullopt;
  return LoopExecutor::for_caller(caller);
}

#ifdef TRAVIK_STAGE_PROBES
asio::awaitable<void> staged(asio::awaitable<void> task) {
  TRAVIK_STAGE(kFirstStep);
  co_await std::move(task);
  TRAVIK_STAGE(kTaskEnd);
}
#endif

nb::object spawn_into_future_as(const CallerLoop& caller, asio::awaitable<void> task,
                                std::move_only_function<nb::object()> make_result, FirstStepOn first,
                                std::optional<LoopExecutor> home = std::nullopt,
                                std::shared_ptr<diag::SpanRecord> under = nullptr) {
  TRAVIK_STAGE(kCall);
#ifdef TRAVIK_STAGE_PROBES
  task = staged(std::move(task));
#endif
  drain_pending_releases();
  // A task started from Python code under a span (a step's) hangs its spans under it, whoever starts it.
  if (!under) under = calling_span();
  const auto& waker = caller.state()->waker;
  nb::object future = waker->create_future(caller.loop());
  // Made here and handed back here whole, so the worker that ends the task frees nothing this thread allocated;
  // `done` is then small enough to be kept without an allocation of its own.
  auto delivery = std::make_unique<Delivery>(Delivery{PyRef(future), nullptr, std::move(make_result)});
  auto done = [waker, delivery = std::move(delivery)](runtime::Outcome<void> outcome) mutable {
    if (!outcome) delivery->error = outcome.error();
    waker->push(std::move(delivery));
  };
  runtime::TaskHandle handle;
  // In place only while the loop waits for at most one other task of ours (the call a layer's own call is
  // made under): with calls in flight the loop thread is the one that must keep up, and a worker takes a
  // step off it for less than the loop's time would cost.
  if (first == FirstStepOn::kLoop && !home) home = LoopExecutor::for_caller(caller);
  const bool few_in_flight =
      (first == FirstStepOn::kCaller || first == FirstStepOn::kCallerThenWorker) && waker->at_most_in_flight_or_held(1);
  if (home) {
    // The task's first steps run now, before the caller awaits, rather than in the next turn of the loop.
    // This is inside the caller's own Python frame (its task is current), so nothing under them starts a
    // coroutine at once; what they queue on this loop waits for its turn.
    InPythonCall in_python;
    // Entered before run_here: the steps it runs as it ends are the task's first ones.
    diag::EnteredAlone in_span(under);
    RunQueuedHandlersAtEnd run_here(waker.get());
    handle = runtime::spawn_on(runtime::Executor(std::move(*home)), std::move(task), std::move(done));
    waker->track(future, std::move(handle));
    return future;
  } else if (few_in_flight && first == FirstStepOn::kCaller && (home = lone_call_home(caller, *waker)).has_value()) {
    // A lone call (or one a layer's own call is made under): it runs on the loop thread from start to end, and a
    // request it sends alone on its client is waited for by the loop's own selector, so the reply wakes the loop
    // and nothing else. The task keeps its spans across those loop callbacks.
    // A reply read while the request started is handed over before the future is returned, so awaiting it takes
    // no turn of the loop; meanwhile the wake-up for its delivery is held back.
    HeldWakes held(*waker);
    {
      runtime::ThreadReactorScope lent(waker->reactor(caller.loop()));
      InPythonCall in_python;
      diag::EnteredAlone in_span(under);
      RunQueuedHandlersAtEnd run_here(waker.get());
      handle = runtime::spawn_on(runtime::Executor(std::move(*home)), std::move(task), std::move(done));
    }
    // A call answered while it started needs no tracking: its future is done before anyone can cancel it.
    if (!waker->hand_over_answered(future)) waker->track(future, std::move(handle));
    return future;
  } else if (few_in_flight) {
    // The lock is let go for the step: native code there may wait on a lock that a worker holds while it
    // asks for ours.
    HeldWakes held(*waker);
    bridge::Unlocked unlocked;
    diag::EnteredAlone in_span(under);
    handle = runtime::spawn_in_place(std::move(task), std::move(done));
  } else {
    handle = runtime::spawn_under(std::move(under), std::move(task), std::move(done));
  }
  waker->track(future, std::move(handle));
  return future;
}
}  // namespace

nb::object spawn_into_future_from(FirstStepOn where, const CallerLoop& caller, asio::awaitable<void> task,
                                  std::move_only_function<nb::object()> make_result,
                                  std::shared_ptr<diag::SpanRecord> under) {
  return spawn_into_future_as(caller, std::move(task), std::move(make_result), where, std::nullopt, std::move(under));
}

nb::object spawn_into_future_on(const CallerLoop& caller, LoopExecutor home, asio::awaitable<void> task,
                                std::move_only_function<nb::object()> make_result) {
  return spawn_into_future_as(caller, std::move(task), std::move(make_result), FirstStepOn::kLoop, std::move(home));
}

asio::awaitable<std::optional<std::string>> call_python_erased(CallerLoop caller, PyRef callable, PyRef args,
                                                               std::move_only_function<void(nb::handle)> accept,
                                                               std::shared_ptr<PyRef> raised) {
  auto state = std::make_shared<PyCallState>();
  state->accept = std::move(accept);
  state->raised = std::move(raised);
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto task_executor = asio::get_associated_executor(handler);
    state->resume = [handler = std::move(handler), slot, task_executor](std::optional<std::string> error) mutable {
      asio::post(task_executor, [handler = std::move(handler), slot, error = std::move(error)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(error));
      });
    };
    if (slot.is_connected()) slot.assign([state](asio::cancellation_type) { cancel_call(state); });
    begin_call(state, caller, std::move(callable), std::move(args));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      initiation, asio::use_awaitable);
}

}  // namespace detail
asio::awaitable<std::string> failure_text(PyCallFailure failure) {
  if (!failure.exception || !*failure.exception) co_return failure.text;
  // A named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto read = [&failure] {
    nb::gil_scoped_acquire gil;
    if (!nb::is_alive()) return failure.text;
    std::string text = exception_object_text(failure.exception->get());
    failure.exception->reset();
    return text;
  };
  co_return co_await runtime::run_blocking(read);
}

nb::handle pass_through() {
  static auto* function = new nb::object(nb::cpp_function([](nb::handle value) { return nb::borrow(value); }));
  return *function;
}

}  // namespace travik::python::bridge
