#pragma once
// Record texts handed to Python: a UTF-8 std::string as a str (embedded NULs kept), an absent one as None.
// Interpreter lock held.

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

}  // namespace travik::python::bridge
