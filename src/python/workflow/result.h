#pragma once
// WorkflowResult: the terminal event of a finished run with its usage and cost totals.

#include "workflow/handler.h"

#include <nanobind/nanobind.h>

namespace travik::python::workflow {

// A new WorkflowResult whose event is a base-class Event made from the engine's terminal event. Lock held.
nanobind::object make_result_object(const travik::workflow::WorkflowResult& result);

}  // namespace travik::python::workflow
