// File-system paths across the boundary.
#include "python/bridge/py_path.h"

#include "python/bridge/instance.h"

namespace nb = nanobind;

namespace travik::python::bridge {

std::string arg_fs_path(nb::handle value, const char* name) {
  PyObject* fspath = PyOS_FSPath(value.ptr());
  if (!fspath) throw nb::python_error();
  nb::object path = nb::steal(fspath);
  // PyOS_FSPath passes bytes through as well as str, so the type is checked on its result.
  if (!PyUnicode_Check(path.ptr())) raise_not_instance(path, "str", name);
  PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (!encoded) throw nb::python_error();
  // Keeps the bytes object alive until the return statement has copied its buffer.
  nb::object bytes = nb::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

nb::object fs_path_to_py(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

std::string fs_path_display(const std::string& path) {
  PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
  if (!text) throw nb::python_error();
  // Holds the str until the end, because data below points into its cached UTF-8 buffer. With
  // "replace", a stray byte 0xFF becomes U+FFFD, three bytes in UTF-8, so the result can be longer
  // than the path.
  nb::object owned = nb::steal(text);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace travik::python::bridge
