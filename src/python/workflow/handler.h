#pragma once
// WorkflowHandler: the Python handle of one running workflow, and _EventStream over its events.

#include "python/bridge/loop_executor.h"
#include "workflow/handler.h"

#include <nanobind/nanobind.h>

namespace travik::python::workflow {

// A new Python WorkflowHandler owning `handler`. `home` is the ready queue the run is homed on, when it runs
// on the caller's loop: awaiting its result there costs no turn of the loop of its own. Lock held.
nanobind::object make_handler_object(travik::workflow::WorkflowHandler handler,
                                     std::optional<bridge::LoopExecutor> home = std::nullopt);

}  // namespace travik::python::workflow
