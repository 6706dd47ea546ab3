#pragma once
// PyLocalModelWrapper: any Python object with callable `load` and `unload` (and optionally `is_loaded`
// and `vram_bytes`), plain or `async def`, as a local model the model manager can drive. Methods are
// called from runtime tasks with the interpreter lock; a coroutine they return runs on the event loop of
// the Python caller and is awaited without the lock.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "llm/local_model.h"

namespace travik::python::models {

// Lock held. Raises TypeError when `load` or `unload` is missing or not callable.
std::shared_ptr<llm::LocalModel> wrap_python_local_model(nanobind::handle object, std::uint64_t fallback_estimate);

}  // namespace travik::python::models
