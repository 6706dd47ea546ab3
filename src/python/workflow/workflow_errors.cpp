/*
 * Maps an engine error's kind to a binding error and raises it, so callers can use their result
 * right after the failure check.
 */
#include "python/workflow/workflow_errors.h"

#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"

namespace travik::python::workflow {

void raise_workflow_error(const travik::workflow::WorkflowError& error) {
  using Kind = travik::workflow::WorkflowError::Kind;
  switch (error.kind()) {
    // No case has a break because each call throws; one that returned would let a timeout fall
    // into the validation case.
    case Kind::Timeout: bridge::raise_binding_error(bridge::BindingError::timeout(error.display()));
    case Kind::ValidationFailed: bridge::raise_binding_error(bridge::BindingError::invalid_argument(error.text()));
    default: bridge::raise_binding_error(bridge::BindingError::workflow(error.display()));
  }
}

}  // namespace travik::python::workflow
