// Test hooks for what a SubWorkflowStep keeps but does not show: its per-attempt timeout and its own retry
// config.
#include <nanobind/nanobind.h>

#include <chrono>

#include "python/workflow/sub_workflow.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;
using python::workflow::PySubWorkflowStep;

const Registrar sub_workflow_registrar([](nb::module_& m) {
  // (timeout in seconds or None, max_retries of the step's own retry config or None)
  m.def("sub_workflow_step_settings", [](nb::handle step) -> nb::tuple {
    if (!nb::isinstance<PySubWorkflowStep>(step)) throw nb::type_error("expected a SubWorkflowStep");
    const auto& record = *nb::inst_ptr<PySubWorkflowStep>(step);
    nb::object timeout = nb::none();
    if (record.timeout) timeout = nb::float_(std::chrono::duration<double>(*record.timeout).count());
    nb::object retries = nb::none();
    if (record.retry_config) retries = nb::int_(record.retry_config->max_retries);
    return nb::make_tuple(timeout, retries);
  });
});

}  // namespace
}  // namespace travik::testing
