// Test hooks for the settings a Python Workflow hands to the engine: its run time limit (so a run without a
// limit can be checked without waiting for one) and its workflow-level retry config.
#include <nanobind/nanobind.h>

#include <chrono>

#include "base/retry/retry_config.h"
#include "python/workflow/workflow_class.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;
using python::workflow::PyWorkflow;

const Registrar workflow_builder_registrar([](nb::module_& m) {
  // Seconds of the run limit, or None for a run without one.
  m.def("workflow_time_limit", [](nb::handle workflow) -> nb::object {
    if (!nb::isinstance<PyWorkflow>(workflow)) throw nb::type_error("expected a Workflow");
    auto limit = python::workflow::run_time_limit(*nb::inst_ptr<PyWorkflow>(workflow));
    if (!limit) return nb::none();
    return nb::float_(std::chrono::duration<double>(*limit).count());
  });
  // max_retries of the workflow-level retry config, or None when the workflow defers to the outer scope.
  m.def("workflow_retry_max", [](nb::handle workflow) -> nb::object {
    if (!nb::isinstance<PyWorkflow>(workflow)) throw nb::type_error("expected a Workflow");
    const auto& config = nb::inst_ptr<PyWorkflow>(workflow)->retry_config;
    if (!config) return nb::none();
    return nb::int_(config->max_retries);
  });
});

}  // namespace
}  // namespace travik::testing
