#pragma once
// The Python Context of a step: state storage in four tiers, events to the queue or the stream, the run id,
// and the live-object namespace. Every method blocks on the runtime for its own engine operation only.

#include "workflow/context.h"

#include <nanobind/nanobind.h>

namespace travik::python::workflow {

namespace nb = nanobind;

struct PyContext {
  travik::workflow::Context context;
};
struct PyStateNamespace {
  travik::workflow::Context context;
};
struct PySessionNamespace {
  travik::workflow::Context context;
};

// A new Python Context over `context`. Lock held.
nb::object make_context_object(const travik::workflow::Context& context);

}  // namespace travik::python::workflow
