#pragma once
// The interpreter's exit ends the runtime's work first (runtime::end_for_exit), before the interpreter finalizes
// and before the process's static destructors run: otherwise the runtime's threads go on with calls in flight
// against objects freed under them.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// Registers the exit step with atexit; called first at import, so it runs after every other atexit handler of
// this module (a telemetry flush still sends through the runtime).
void register_runtime_exit();

}  // namespace travik::python::bridge
