#pragma once
// The Python memory backends: the five built-in backend classes, the MemoryBackend base class for
// backends written in Python, and the rule that turns any of them into a native backend handle.

#include <nanobind/nanobind.h>

#include <memory>

#include "memory/memory_backend.h"

namespace travik::python::memory {

// A built-in backend object lends its handle; a MemoryBackend (subclass) instance gets a new adapter that
// calls its methods. Anything else raises TypeError "expected InMemoryBackend, ..., or MemoryBackend
// subclass". Interpreter lock held; no I/O.
std::shared_ptr<travik::memory::MemoryBackend> extract_backend(nanobind::handle object);

// A native backend over a Python object whose coroutine methods do the storing.
std::shared_ptr<travik::memory::MemoryBackend> make_python_backend_adapter(nanobind::handle object);

// Whether `object` is a MemoryBackend (or subclass) instance.
bool is_python_backend(nanobind::handle object);

void register_backend_base(nanobind::module_& m);     // MemoryBackend
void register_backend_classes(nanobind::module_& m);  // InMemoryBackend, JsonlBackend, ValkeyBackend, ...

}  // namespace travik::python::memory
