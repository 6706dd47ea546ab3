// The exit step: the runtime parks, and the leaks an exit with work in flight leaves are not reported as faults.
#include "python/bridge/runtime_exit.h"

#include <chrono>

#include "base/runtime/process_exit.h"

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// How long the calls in flight at exit have to finish the step they are in (a write, a read).
constexpr auto kExitBound = std::chrono::milliseconds(1000);

// Daemon threads still alive at exit: the interpreter stops them where they are, and what their frames hold
// (objects of this module among them) is never let go.
bool daemon_threads_alive() {
  nb::module_ threading = nb::module_::import_("threading");
  nb::object main = threading.attr("main_thread")();
  nb::object foreign = threading.attr("_DummyThread");  // threads not started by threading (ours among them)
  for (nb::handle thread : threading.attr("enumerate")()) {
    if (thread.is(main) || nb::isinstance(thread, foreign)) continue;
    if (nb::cast<bool>(thread.attr("is_alive")())) return true;
  }
  return false;
}

void end_runtime_at_exit() {
  bool in_flight = false;
  {
    nb::gil_scoped_release release;  // the calls in flight may need the lock to finish
    in_flight = runtime::end_for_exit(kExitBound);
  }
  bool daemons = false;
  try {
    daemons = daemon_threads_alive();
  } catch (nb::python_error&) {
    daemons = false;  // no threading module to ask: leaks are reported as ever
  }
  // The objects the unfinished work and the stopped threads hold are an expected state of this exit, not a
  // reference leak of the module: nanobind would list each of them.
  if (in_flight || daemons) nb::set_leak_warnings(false);
}

}  // namespace

void register_runtime_exit() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&end_runtime_at_exit));
}

}  // namespace travik::python::bridge
