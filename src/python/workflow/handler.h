#pragma once
// WorkflowHandler: the Python handle of one running workflow, and _EventStream over its events.

#include "workflow/handler.h"

#include <nanobind/nanobind.h>

namespace travik::python::workflow {

// A new Python WorkflowHandler owning `handler`. Lock held.
nanobind::object make_handler_object(travik::workflow::WorkflowHandler handler);

}  // namespace travik::python::workflow
