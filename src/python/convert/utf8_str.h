#pragma once
// Well-formed UTF-8 text as a new str, on the paths that make one per value (JSON strings, stream chunk texts):
// ASCII text, nearly all of it, is copied straight into the str without the interpreter's decoder. Interpreter
// lock held; a failure raises (nb::python_error).

#include <nanobind/nanobind.h>

#include <string_view>

namespace travik::python::convert {

// The same str PyUnicode_DecodeUTF8(text, "strict") gives, a text that is not UTF-8 raising as it does.
[[nodiscard]] nanobind::object utf8_str(std::string_view text);

}  // namespace travik::python::convert
