// Letting go of the interpreter lock, and taking it back unless the exit has ended this thread's work.
#include "python/bridge/unlocked.h"

#include <exception>

#include "base/runtime/process_exit.h"

namespace travik::python::bridge {

namespace {

// The interpreter ends a thread that asks for the lock after it began to finalize by unwinding it
// (pthread_exit); caught here, the thread stops instead, without the lock and before any frame that may not throw.
// Taking the lock throws nothing else. (The unwind carries no object, so it is caught as `...`, never bound.)
void take_back(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    runtime::stop_thread_for_exit();
  }
}

}  // namespace

Unlocked::Unlocked() noexcept : state_(PyEval_SaveThread()), unwinding_(std::uncaught_exceptions()) {}

Unlocked::~Unlocked() {
  // The step failed once the exit began (the runtime refuses new work then): on any thread but the exit's own,
  // whose error nobody reads.
  if (std::uncaught_exceptions() > unwinding_ && runtime::exiting() && !runtime::exit_began_here())
    runtime::stop_thread_for_exit();
  take_back(state_);
}

}  // namespace travik::python::bridge
