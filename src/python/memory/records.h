#pragma once
// The Python memory record classes StoredEntry, MemoryResult and MemoryEntry, shared with the Memory
// class that hands out results.

#include <nanobind/nanobind.h>

#include "memory/stored_entry.h"

namespace travik::python::memory {

struct PyStoredEntry {
  travik::memory::StoredEntry record;
};

struct PyMemoryResult {
  travik::memory::MemoryResult record;
};

struct PyMemoryEntry {
  travik::memory::MemoryEntry record;
};

// Raises MemoryError (travik.MemoryException) with the error's display text.
[[noreturn]] void raise_memory_error(const travik::memory::MemoryError& error);

// Stored metadata as plain Python data: markers stay the dicts they are, never resolved or unpickled.
nanobind::object metadata_to_py(const BoxedJson& metadata);

void register_memory_records(nanobind::module_& m);
void register_similarity_functions(nanobind::module_& m);

}  // namespace travik::python::memory
