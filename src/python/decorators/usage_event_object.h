#pragma once
// The one place where the usage-recording bridge turns a library UsageEvent into the Python object handed to
// a UsageEmitter's `emit`. It goes through the module's own `UsageEvent` and `Modality` classes by their public
// constructors, so it needs nothing of their binding but their names.

#include <nanobind/nanobind.h>

#include "events/usage_event.h"

namespace travik::python::decorators {

// Lock held. A new Python UsageEvent carrying every field of `event`; raises (nb::python_error) when the module
// has no such class or its constructor refuses the values.
nanobind::object usage_event_to_py(const events::UsageEvent& event);

}  // namespace travik::python::decorators
