// Test hooks for the session-reference registry classes: share one registry between two objects, make the
// handle that the current-registry context variable holds, and find that variable.
//
// Entries are filed through the module itself (a conversion inside a step): this extension carries its own
// copy of the engine, whose map hashing is seeded per copy, so it must never touch a registry's maps.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

#include "python/workflow/current_session.h"
#include "python/workflow/session_registry.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;
using python::workflow::PySessionRefRegistry;
using python::workflow::PySessionRegistryHandle;

workflow::SharedRegistry registry_of(nb::handle object) {
  if (!nb::isinstance<PySessionRefRegistry>(object)) throw nb::type_error("expected a SessionRefRegistry");
  return nb::inst_ptr<PySessionRefRegistry>(object)->registry;
}

const Registrar workflow_records_registrar([](nb::module_& m) {
  // A second SessionRefRegistry object over the same registry.
  m.def("registry_share", [](nb::handle registry) { return nb::cast(PySessionRefRegistry{registry_of(registry)}); });
  // The process's `_travik_session_registry` variable once the module has made it, else None.
  m.def("session_context_var", []() -> nb::object {
    nb::dict state = nb::borrow<nb::dict>(PyInterpreterState_GetDict(PyInterpreterState_Get()));
    if (!state.contains("travik._travik_session_registry")) return nb::none();
    return state["travik._travik_session_registry"];
  });
  // The generated `_travik_run_step(handle, coro)` helper (this extension's own compilation of it).
  m.def("run_step_helper", [] { return python::workflow::run_step_helper(); });
  m.def("session_handle", [](nb::handle registry) { return nb::cast(PySessionRegistryHandle{registry_of(registry)}); });
});

}  // namespace
}  // namespace travik::testing
