// Rendering a Python exception as text.
#include "python/bridge/exception_text.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace travik::python::bridge {
namespace {

namespace nb = nanobind;

// nullopt when the object is not a str or its text is not valid UTF-8; the Python error is cleared.
std::optional<std::string> utf8_of(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string exception_text(const nb::python_error& error) {
  nb::object qualname = nb::steal(PyObject_GetAttrString(error.type().ptr(), "__qualname__"));
  std::string text = utf8_of(qualname.ptr()).value_or("<unknown>");
  nb::object message = nb::steal(PyObject_Str(error.value().ptr()));
  text += ": ";
  text += utf8_of(message.ptr()).value_or("<exception str() failed>");
  return text;
}

std::string exception_object_text(nb::handle exception) {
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
  return text.empty() ? name : name + ": " + text;
}

std::string exception_text(PyObject* type, const std::string& message) {
  return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(type)->tp_name, message);
}

}  // namespace travik::python::bridge
