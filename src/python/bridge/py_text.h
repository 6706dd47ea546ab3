#pragma once
// Texts between records and Python: a UTF-8 std::string as a str (embedded NULs kept), an absent one as None,
// and the text of a str read back. Interpreter lock held.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace travik::python::bridge {

inline nanobind::str py_str(std::string_view text) { return nanobind::str(text.data(), text.size()); }

inline nanobind::object py_optional_str(const std::optional<std::string>& text) {
  if (!text) return nanobind::none();
  return py_str(*text);
}

// The UTF-8 text of a str; nullopt for anything else, for a null object (a lookup that failed) and for a str
// holding lone surrogates. The Python error, if any, is cleared.
inline std::optional<std::string> utf8_of(PyObject* object) {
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

}  // namespace travik::python::bridge
