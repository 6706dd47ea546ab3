#pragma once
// StepRegistration as Python sees it: the read-only metadata of one engine step registration. No module
// operation hands one out; native code wraps a registration with make_step_registration_object.

#include <nanobind/nanobind.h>

#include "workflow/step.h"

namespace travik::python::workflow {

struct PyStepRegistration {
  travik::workflow::StepRegistration record;
};

// A new StepRegistration object holding `registration` by value. Lock held.
[[nodiscard]] nanobind::object make_step_registration_object(travik::workflow::StepRegistration registration);

}  // namespace travik::python::workflow
