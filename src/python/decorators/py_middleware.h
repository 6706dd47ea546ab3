#pragma once
// The callable behind a Python middleware layer: each completion calls the layer object's `apply(model,
// messages[, options])` with a CompletionModel over the next model down, runs the coroutine it returns on the
// caller's asyncio loop, and reads back what it resolves to. Failures are provider errors of "middleware".
//
// The interpreter lock is taken on the task's own thread to set the call up (an `async def` apply only makes
// its coroutine there), and on the loop thread to read the result: never while the coroutine or the models
// beneath run.

#include <nanobind/nanobind.h>

#include <memory>

#include "llm/decorators/middleware.h"

namespace travik::python::decorators {

// Lock held; keeps a strong reference to `layer`.
std::shared_ptr<const llm::decorators::Middleware> make_py_middleware(nanobind::handle layer);

}  // namespace travik::python::decorators
