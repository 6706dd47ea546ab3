// Coroutines run as tasks of the caller's loop, requested from runtime tasks through the loop's waker: the
// worker never takes the interpreter lock, and the loop thread starts a whole batch of requests per wake-up.
#include "python/bridge/async_bridge.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_waker_internal.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <unordered_map>

namespace travik::python::bridge {
namespace {

// One request. `finished` picks exactly one of: the task's result, an error, or the runtime task's
// cancellation. `start`, `accept` and `task` are used on the loop thread only.
struct LoopCallState {
  std::move_only_function<nb::object()> start;
  std::move_only_function<void(nb::handle)> accept;
  // Resumes the runtime task: posted, or deferred when called on a worker that resumes a batch.
  std::move_only_function<void(std::optional<std::string>, bool deferred)> resume;
  std::atomic<bool> finished{false};
  // Requested by a task that runs on the loop thread itself: its resume is queued there directly.
  bool local = false;
  PyRef task;
  std::shared_ptr<detail::CallerState> where;
  std::shared_ptr<PyRef> raised;  // when set, receives the coroutine's exception (loop thread, lock held)
};
using LoopCallPtr = std::shared_ptr<LoopCallState>;

// Loop task → its request, for the one done-callback shared by every loop task. Lock held; a key stays
// valid while its entry exists, since the request holds its task.
std::unordered_map<PyObject*, LoopCallPtr>& running() {
  static auto* calls = new std::unordered_map<PyObject*, LoopCallPtr>();
  return *calls;
}

// Runtime tasks resumed by this loop thread. The first of a loop iteration is resumed at once (a chain of
// steps waits for it); later ones wait for the flush that the first scheduled, and one worker job resumes
// them all, so an iteration that finishes many tasks wakes the pool twice rather than once per task.
struct PendingResumes {
  std::vector<std::move_only_function<void()>> resumes;
  bool flush_scheduled = false;
};
thread_local PendingResumes t_pending;

nb::handle flush_callback() {
  static nb::handle callback = nb::cpp_function([] {
                                 t_pending.flush_scheduled = false;
                                 auto batch = std::move(t_pending.resumes);
                                 t_pending.resumes.clear();
                                 if (batch.empty()) return;
                                 asio::post(runtime::executor(), [batch = std::move(batch)]() mutable {
                                   for (auto& resume : batch) resume();
                                 });
                               }).release();
  return callback;
}

// Loop thread, lock held.
void finish(const LoopCallPtr& state, std::optional<std::string> error) {
  const detail::CallerState& caller = *state->where;
  if (state->finished.exchange(true)) return;
  if (state->local) {
    auto resume = std::move(state->resume);
    return resume(std::move(error), false);
  }
  static PyObject* call_soon_name = detail::interned("call_soon");
  if (t_pending.flush_scheduled) {
    t_pending.resumes.push_back(
        [resume = std::move(state->resume), error = std::move(error)]() mutable { resume(std::move(error), true); });
    return;
  }
  auto resume = std::move(state->resume);
  resume(std::move(error), false);
  nb::object ok = nb::steal(PyObject_CallMethodOneArg(caller.loop.get().ptr(), call_soon_name, flush_callback().ptr()));
  if (ok.is_valid()) t_pending.flush_scheduled = true;
  else PyErr_Clear();  // a closed loop: later resumes go out one by one
}

nb::object call_method0(nb::handle self, PyObject* name) {
  nb::object result = nb::steal(PyObject_CallMethodNoArgs(self.ptr(), name));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

// Loop thread, lock held.
void on_task_done(nb::handle task) {
  // A task's done-callback holds no lock: a step task resumed on this thread continues here at once.
  detail::RunQueuedHandlersAtEnd continue_here;
  static PyObject* cancelled_name = detail::interned("cancelled");
  static PyObject* exception_name = detail::interned("exception");
  static PyObject* result_name = detail::interned("result");
  auto found = running().find(task.ptr());
  if (found == running().end()) return;
  LoopCallPtr state = std::move(found->second);
  running().erase(found);
  PyRef held = std::move(state->task);  // the key's object stays alive to the end of this call
  if (state->finished.load()) return;   // the runtime task was cancelled
  try {
    if (call_method0(task, cancelled_name).ptr() == Py_True) return finish(state, "CancelledError");
    nb::object exception = call_method0(task, exception_name);
    if (!exception.is_none()) {
      if (state->raised) *state->raised = PyRef(exception);
      return finish(state, describe_exception(exception));
    }
    nb::object result = call_method0(task, result_name);
    state->accept(result);
    finish(state, std::nullopt);
  } catch (nb::python_error& e) {
    finish(state, describe_exception(e.value()));
  } catch (const std::exception& e) {
    finish(state, e.what());
  }
}

nb::handle done_callback() {
  static nb::handle callback = nb::cpp_function([](nb::handle task) { on_task_done(task); }).release();
  return callback;
}

// Loop thread, lock held: makes the coroutine and hands it to the loop as a task.
void start_on_loop(const LoopCallPtr& state) {
  const detail::CallerState& caller = *state->where;
  if (state->finished.load()) return;  // cancelled before the loop got to it
  static PyObject* create_task_name = detail::interned("create_task");
  static PyObject* add_done_callback_name = detail::interned("add_done_callback");
  static PyObject* context_kwnames = PyTuple_Pack(1, detail::interned("context"));
  nb::object coroutine;
  try {
    coroutine = state->start();
  } catch (nb::python_error& e) {
    state->start = nullptr;
    return finish(state, exception_text(e));
  } catch (const std::exception& e) {
    state->start = nullptr;
    return finish(state, e.what());
  }
  state->start = nullptr;  // release what the request carried, with the lock held
  try {
    // A fresh copy per call: a call must not see variables set by a sibling call.
    nb::object context = nb::steal(PyContext_Copy(caller.context.get().ptr()));
    if (!context.is_valid()) throw nb::python_error();
    PyObject* args[] = {caller.loop.get().ptr(), coroutine.ptr(), context.ptr()};
    nb::object task = nb::steal(
        PyObject_VectorcallMethod(create_task_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kwnames));
    if (!task.is_valid()) throw nb::python_error();
    state->task = PyRef(task);
    running().emplace(task.ptr(), state);
    nb::object ok = nb::steal(PyObject_CallMethodOneArg(task.ptr(), add_done_callback_name, done_callback().ptr()));
    if (!ok.is_valid()) {
      running().erase(task.ptr());
      state->task.reset();
      throw nb::python_error();
    }
  } catch (nb::python_error& e) {
    finish(state, describe_exception(e.value()));
  } catch (const std::exception& e) {
    finish(state, e.what());
  }
}

// Loop thread, lock held: the runtime task was cancelled.
void cancel_on_loop(const LoopCallPtr& state) {
  static PyObject* cancel_name = detail::interned("cancel");
  state->start = nullptr;
  if (!state->task) return;
  nb::object ok = nb::steal(PyObject_CallMethodNoArgs(state->task.get().ptr(), cancel_name));
  if (!ok.is_valid()) PyErr_Clear();
}

}  // namespace

namespace detail {

asio::awaitable<std::optional<std::string>> run_coroutine_on_loop_erased(
    CallerLoop caller, std::move_only_function<nb::object()> start, std::move_only_function<void(nb::handle)> accept,
    std::shared_ptr<PyRef> raised) {
  auto state = std::make_shared<LoopCallState>();
  state->raised = std::move(raised);
  state->start = std::move(start);
  state->accept = std::move(accept);
  std::shared_ptr<CallerState> where = caller.state();
  state->where = where;
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto task_executor = asio::get_associated_executor(handler);
    state->resume = [handler = std::move(handler), slot, task_executor](std::optional<std::string> error,
                                                                        bool deferred) mutable {
      auto run = [handler = std::move(handler), slot, error = std::move(error)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(error));
      };
      if (deferred) asio::defer(task_executor, std::move(run));
      else asio::post(task_executor, std::move(run));
    };
    if (slot.is_connected()) {
      slot.assign([state, where](asio::cancellation_type) {
        if (state->finished.exchange(true)) return;
        if (detail::running_handlers_for(where->waker.get())) cancel_on_loop(state);
        else where->waker->push_job([state] { cancel_on_loop(state); });
        auto resume = std::move(state->resume);
        resume(std::string("cancelled"), false);
      });
    }
    // A task running on the loop thread starts the coroutine itself: no hand-off to the loop and back.
    if (detail::running_handlers_for(where->waker.get())) {
      state->local = true;
      start_on_loop(state);
      return;
    }
    where->waker->push_job([state] { start_on_loop(state); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      initiation, asio::use_awaitable);
}

}  // namespace detail
}  // namespace travik::python::bridge
