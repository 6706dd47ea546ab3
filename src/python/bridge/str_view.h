#pragma once
// A str argument read in place: its UTF-8 bytes without a copy, for calls that only read a long text once.
// The view lives as long as the str does (the caller's reference holds it for the whole call), so it may be read
// after the interpreter lock is let go.

#include <nanobind/nanobind.h>

#include <string_view>

#include "python/bridge/args.h"

namespace travik::python::bridge {

// arg_str's checks and errors, without the copy.
inline std::string_view arg_str_view(nanobind::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) (void)arg_str(value, name);  // raises its TypeError
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nanobind::python_error();  // lone surrogates
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace travik::python::bridge
