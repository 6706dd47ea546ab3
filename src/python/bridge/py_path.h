#pragma once
// File-system paths across the boundary. Paths travel as the OS's bytes (surrogate-escaped in Python), so a
// path that is not UTF-8 survives the round trip. Interpreter lock held; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <string>

namespace travik::python::bridge {

// A str or os.PathLike argument; a path-like whose __fspath__ gives bytes raises TypeError naming `name`
// ("argument 'path': 'bytes' object is not an instance of 'str'").
std::string arg_fs_path(nanobind::handle value, const char* name);
// The path as a str, undecodable bytes surrogate-escaped.
nanobind::object fs_path_to_py(const std::string& path);
// The path as plain UTF-8 text for display, invalid sequences shown as U+FFFD.
std::string fs_path_display(const std::string& path);

}  // namespace travik::python::bridge
