#pragma once
// Small helper functions written in Python, run once from their source text. Interpreter lock held.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// Runs `source` with `ns` as its globals and locals (the interpreter's builtins added when `ns` has none) and
// returns `ns`, which then holds what the source defined. Code objects report `filename`. Raises on failure.
nanobind::dict run_python_source(const char* source, const char* filename = "<string>",
                                 nanobind::dict ns = nanobind::dict());

}  // namespace travik::python::bridge
