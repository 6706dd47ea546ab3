#pragma once
// The @step decorator, its _StepWrapper, and the engine step handler that calls a Python step function.

#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"
#include "workflow/step.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace travik::python::workflow {

namespace nb = nanobind;

struct PyStepWrapper {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  bridge::PyRef function;
  std::uint64_t max_concurrency = 0;
  bool is_async = false;
};

// The registration of one wrapper for one build: interned names, its own semaphore, a handler calling the
// function on `caller`'s loop (async steps) or on a blocking thread (plain steps). Lock held.
travik::workflow::StepRegistration make_step_registration(const PyStepWrapper& wrapper,
                                                          const bridge::CallerLoop& caller,
                                                          std::optional<travik::workflow::Duration> timeout);
// The same kept across runs: no caller of its own, so the step runs on the loop and in the context of the run
// whose context's `extension` holds a bridge::CallerLoop. Lock held.
travik::workflow::StepRegistration make_run_bound_step_registration(const PyStepWrapper& wrapper,
                                                                    std::optional<travik::workflow::Duration> timeout);
// Changes with every change to any wrapper's accepted or emitted names or limit.
std::uint64_t step_wrappers_generation();

}  // namespace travik::python::workflow
