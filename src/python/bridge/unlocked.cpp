// Letting go of the interpreter lock, and taking it back unless the exit has ended this thread's work.
#include "python/bridge/unlocked.h"

#include <exception>

#include "base/runtime/process_exit.h"
#include "python/bridge/exit_unwind.h"

namespace travik::python::bridge {

Unlocked::Unlocked() noexcept : state_(PyEval_SaveThread()), unwinding_(std::uncaught_exceptions()) {}

Unlocked::~Unlocked() {
  // The step failed once the exit began (the runtime refuses new work then): on any thread but the exit's own,
  // whose error nobody reads.
  if (std::uncaught_exceptions() > unwinding_ && runtime::exiting() && !runtime::exit_began_here())
    runtime::stop_thread_for_exit();
  stopping_at_exit([this] { PyEval_RestoreThread(state_); });
}

}  // namespace travik::python::bridge
