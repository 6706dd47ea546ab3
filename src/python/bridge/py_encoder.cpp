/*
 * Builds Python objects directly from a sequence of write calls, keeping a stack of open
 * containers. Each finished value goes through put, which makes it the result when no container is
 * open and otherwise stores it in the innermost one. A container reaches its parent only when it
 * ends, so begin and end calls must pair up.
 */
#include "python/bridge/py_encoder.h"

#include "python/bridge/convert.h"

namespace nb = nanobind;

namespace travik::python::bridge {

void PyEncoder::put(nb::object value) {
  if (frames_.empty()) {
    result_ = std::move(value);
    return;
  }
  Frame& top = frames_.back();
  // A pending key means a dict member; list frames start with a null key, so their values are
  // appended.
  if (top.key.is_valid()) {
    if (PyDict_SetItem(top.container.ptr(), top.key.ptr(), value.ptr()) != 0) throw nb::python_error();
    // Uses up the key, so the next member needs its own key call.
    top.key = nb::object();
  } else {
    if (PyList_Append(top.container.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
}

void PyEncoder::begin_object() { frames_.push_back({nb::dict(), nb::object()}); }

void PyEncoder::key(std::string_view name) { frames_.back().key = nb::str(name.data(), name.size()); }

void PyEncoder::end_object() {
  nb::object done = std::move(frames_.back().container);
  frames_.pop_back();
  put(std::move(done));
}

void PyEncoder::begin_array() { frames_.push_back({nb::list(), nb::object()}); }

void PyEncoder::end_array() { end_object(); }

void PyEncoder::write_null() { put(nb::none()); }

void PyEncoder::write_bool(bool value) { put(nb::bool_(value)); }

void PyEncoder::write_u64(std::uint64_t value) { put(nb::steal(PyLong_FromUnsignedLongLong(value))); }

void PyEncoder::write_i64(std::int64_t value) { put(nb::steal(PyLong_FromLongLong(value))); }

void PyEncoder::write_f64(double value) { put(nb::float_(value)); }

void PyEncoder::write_string(std::string_view value) {
  PyObject* text = PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  if (!text) throw nb::python_error();
  put(nb::steal(text));
}

void PyEncoder::write_value(const Json& value) { put(json_to_py(value)); }

}  // namespace travik::python::bridge
