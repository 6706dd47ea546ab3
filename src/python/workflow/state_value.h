#pragma once
// A new Python StateValue object holding one engine state value (the snapshot's state view builds them).

#include <nanobind/nanobind.h>

#include "workflow/snapshot.h"

namespace travik::python::workflow {

// Lock held.
[[nodiscard]] nanobind::object make_state_value_object(travik::workflow::StateValue value);

}  // namespace travik::python::workflow
