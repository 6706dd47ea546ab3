// Batched hand-over to an asyncio loop's thread through the loop's waker.
#include "python/bridge/loop_delivery.h"

#include <pthread.h>

#include <atomic>

#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_waker_internal.h"

namespace travik::python::bridge {

// Needs a caller that has both state and a waker: they are dereferenced unchecked, while
// delivers_here tests for them first.
void post_to_loop(const CallerLoop& caller, std::move_only_function<void()> job) {
  caller.state()->waker->push_job(std::move(job));
}

bool delivers_here(const CallerLoop& caller) noexcept {
  const auto& where = caller.state();
  return where && where->waker && detail::running_handlers_for(where->waker.get()) && PyGILState_Check();
}

nb::object new_future(const CallerLoop& caller) { return caller.state()->waker->create_future(caller.loop()); }

namespace {
std::atomic<bool> g_forked{false};
// Runs in the child after a fork. The flag is never cleared, so that process and its own children
// keep answering false: a loop copied by the fork still carries the parent's thread id, which can
// equal the child's.
void note_fork_in_child() { g_forked.store(true, std::memory_order_relaxed); }
}  // namespace

bool runs_on_this_thread(const CallerLoop& caller) { return loop_runs_on_this_thread(caller.loop()); }

bool loop_runs_on_this_thread(nb::handle loop) {
  // Registered once, on the first call. If that fails, a fork could go unnoticed, so the answer is
  // then false every time.
  static const bool watching = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
  if (!watching || g_forked.load(std::memory_order_relaxed)) return false;
  static PyObject* thread_id_name = detail::interned("_thread_id");
  nb::object id = nb::steal(PyObject_GetAttr(loop.ptr(), thread_id_name));
  if (!id.is_valid()) {
    PyErr_Clear();
    return false;
  }
  // asyncio keeps None here while the loop is not running, which ends as false.
  if (!PyLong_CheckExact(id.ptr())) return false;
  unsigned long value = PyLong_AsUnsignedLong(id.ptr());
  // The all-ones value is both the error marker and a possible result, so only a pending exception
  // tells them apart; an id of -5 raises OverflowError and ends as false.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return value == PyThread_get_thread_ident();
}

namespace {
bool is_done(nb::handle future) {
  static PyObject* done_name = detail::interned("done");
  nb::object done = nb::steal(PyObject_CallMethodNoArgs(future.ptr(), done_name));
  if (!done.is_valid()) {
    // A future whose done() raises counts as done, so the caller leaves it alone.
    nb::python_error().discard_as_unraisable(future);
    return true;
  }
  return done.ptr() == Py_True;
}

void call_one(nb::handle future, PyObject* name, nb::handle arg) {
  nb::object ok = nb::steal(PyObject_CallMethodOneArg(future.ptr(), name, arg.ptr()));
  if (!ok.is_valid()) nb::python_error().discard_as_unraisable(future);
}
}  // namespace

void settle_future(nb::handle future, nb::handle value) {
  static PyObject* set_result_name = detail::interned("set_result");
  // asyncio raises InvalidStateError when a done future is set again, so the value for a cancelled
  // one is dropped.
  if (!is_done(future)) call_one(future, set_result_name, value);
}

void fail_future(nb::handle future, nb::handle exception) {
  static PyObject* set_exception_name = detail::interned("set_exception");
  if (!is_done(future)) call_one(future, set_exception_name, exception);
}

}  // namespace travik::python::bridge
