#pragma once
// A thread that waits for the interpreter lock once the interpreter has begun to finalize is ended by the
// interpreter: it unwinds the thread (pthread_exit) from inside the call that waited. Through our frames that
// unwind would run their cleanups without the lock, be swallowed by a catch-all (the process aborts: "exception
// not rethrown") or reach a frame that may not throw (std::terminate). So a call that may wait for the lock, on a
// thread the exit may find there (a daemon thread's event loop, a blocking call coming back), is made through
// stopping_at_exit: the unwind is caught as it leaves the interpreter, and the thread stops there for good.

#include <Python.h>

#include "base/runtime/process_exit.h"

namespace travik::python::bridge {

namespace detail {
// runtime::stop_thread_for_exit for a thread in the catch of the interpreter's unwind (exit_unwind.cpp).
__attribute__((no_sanitize("address"))) void stop_unwound_thread() noexcept;
}  // namespace detail

// `call` is a plain call into the interpreter (nothing of ours that throws or owns anything): its result, or the
// calling thread stopped for good when the interpreter ends it. The unwind carries no C++ object, so it is caught
// as `...`. Not instrumented by AddressSanitizer: stop_unwound_thread readies its stack first.
template <class Call>
__attribute__((no_sanitize("address"))) auto stopping_at_exit(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    detail::stop_unwound_thread();
  }
  __builtin_unreachable();
}

}  // namespace travik::python::bridge
