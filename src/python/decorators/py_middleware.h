#pragma once
// The callable behind a Python middleware layer: each completion calls the layer object's `apply(model,
// messages[, options])` with a CompletionModel over the next model down, runs the coroutine it returns on the
// caller's asyncio loop, and reads back what it resolves to. Failures are provider errors of "middleware".
//
// The interpreter lock is taken inside blocking sections (runtime::run_blocking) to set the call up, and on
// the loop thread to read the result: never on a worker that a blocking bridge may be waiting for, and never
// while the coroutine or the models beneath run.

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/decorators/middleware.h"

namespace travik::python::decorators {

// Lock held; keeps a strong reference to `layer`.
std::shared_ptr<const llm::decorators::Middleware> make_py_middleware(nanobind::handle layer);

}  // namespace travik::python::decorators
