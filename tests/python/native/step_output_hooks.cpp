// Test hook: a StepRegistration object around an engine registration made here, since no module operation
// hands one out. The object is cast through the module's bound type (the wrapper struct is in its header).
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "events/event_types.h"
#include "python/workflow/step_output.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;

std::vector<std::string_view> interned(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  for (const auto& name : names) out.push_back(events::intern_event_type(name));
  return out;
}

const Registrar step_output_registrar([](nb::module_& m) {
  m.def("step_registration", [](std::string name, std::vector<std::string> accepts, std::vector<std::string> emits,
                                std::size_t max_concurrency) {
    workflow::StepRegistration registration;
    registration.name = std::move(name);
    registration.accepts = interned(accepts);
    registration.emits = interned(emits);
    registration.max_concurrency = max_concurrency;
    return nb::cast(python::workflow::PyStepRegistration{std::move(registration)});
  });
});

}  // namespace
}  // namespace travik::testing
