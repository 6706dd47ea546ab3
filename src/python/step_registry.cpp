// Python access to the process-wide step-builder registry.
#include <nanobind/nanobind.h>

#include "python/families.h"
#include "workflow/step_registry.h"

namespace nb = nanobind;

namespace travik::python {

// Lets Python read the IDs in the native step registry. Each call builds a new list, so changing
// the returned list leaves the registry as it was.
void register_step_registry(nb::module_& m) {
  m.def(
      "registered_step_ids",
      [] {
        nb::list ids;
        for (const auto& id : travik::workflow::registered_step_ids()) ids.append(nb::str(id.data(), id.size()));
        return ids;
      },
      nb::sig("def registered_step_ids()"),
      "Return every step ID currently registered in the process-global\nregistry.");
}

}  // namespace travik::python
