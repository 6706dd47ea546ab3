#pragma once
// How the binding layer renders a Python exception as text inside a library error: the qualified name of the
// exception's type, ": ", and the exception's str() text.

#include <nanobind/nanobind.h>

#include <string>

namespace travik::python::bridge {

// Interpreter lock held. ": <exception str() failed>" stands in when str() fails.
[[nodiscard]] std::string exception_text(const nanobind::python_error& error);

// The same for an exception object (a caught one that is no longer being raised). Interpreter lock held.
[[nodiscard]] std::string exception_object_text(nanobind::handle exception);

// "TypeName: message" for an exception this layer reports without raising it (a failed setup step, a
// result of the wrong shape), written the way every Python exception is written into an error text.
[[nodiscard]] std::string exception_text(PyObject* type, const std::string& message);

// The same for an exception object, but just the name when str() is empty: the text that errors coming
// back from Python calls carry. Interpreter lock held.
[[nodiscard]] std::string describe_exception(nanobind::handle exception);

}  // namespace travik::python::bridge
