// Rendering a Python exception as text.
#include "python/bridge/exception_text.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "python/bridge/py_text.h"

namespace travik::python::bridge {
namespace {

namespace nb = nanobind;

}  // namespace

// Builds "Type: message" strings from Python exceptions, from a caught nb::python_error, a bare
// exception object or a type with a ready message. Type and message are looked up separately, each
// with its own fallback text.
std::string exception_text(const nb::python_error& error) {
  nb::object qualname = nb::steal(PyObject_GetAttrString(error.type().ptr(), "__qualname__"));
  std::string text = utf8_of(qualname.ptr()).value_or("<unknown>");
  nb::object message = nb::steal(PyObject_Str(error.value().ptr()));
  text += ": ";
  text += utf8_of(message.ptr()).value_or("<exception str() failed>");
  return text;
}

std::string exception_object_text(nb::handle exception) {
  // A bare object carries no separate type, so the name is read from its Python type.
  nb::object qualname =
      nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__qualname__"));
  std::string text = utf8_of(qualname.ptr()).value_or("<unknown>");
  nb::object message = nb::steal(PyObject_Str(exception.ptr()));
  text += ": ";
  text += utf8_of(message.ptr()).value_or("<exception str() failed>");
  return text;
}

std::string describe_exception(nb::handle exception) {
  nb::object qualname =
      nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__qualname__"));
  std::string name = utf8_of(qualname.ptr()).value_or("unprintable Python exception");
  nb::object message = nb::steal(PyObject_Str(exception.ptr()));
  std::string text = utf8_of(message.ptr()).value_or("");
  // ValueError("bad") gives "ValueError: bad", while ValueError() gives just "ValueError" with no
  // dangling colon.
  return text.empty() ? name : name + ": " + text;
}

// Reads tp_name directly and makes no Python call; `type` must be a type object.
std::string exception_text(PyObject* type, const std::string& message) {
  return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(type)->tp_name, message);
}

}  // namespace travik::python::bridge
