#pragma once
// Engine errors as Python exceptions: the run timeout is TimeoutError and a validation failure ValueError,
// each with the engine's bare text; every other kind (an abort included) is RuntimeError "Workflow error: {}".

#include "workflow/workflow_error.h"

namespace travik::python::workflow {

[[noreturn]] void raise_workflow_error(const travik::workflow::WorkflowError& error);

}  // namespace travik::python::workflow
