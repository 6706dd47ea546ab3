/*
 * Builds a tree of Python objects from a stream of write calls, keeping one frame for each
 * container still open. Finished values, scalars and containers alike, pass through put, which
 * hands them to the innermost open container or, when none is open, keeps them as the result. A
 * dict member needs its key call before its value, and each begin needs its matching end, because
 * the frame stack alone decides where a value lands.
 */
#include "python/convert/py_encoder.h"

#include "python/convert/json_value.h"

#include <algorithm>

namespace nb = nanobind;

namespace travik::python::convert {

void PyEncoder::put(nb::object value) {
  if (frames_.empty()) {
    result_ = std::move(value);
    return;
  }
  Frame& top = frames_.back();
  // With sorted keys the dict stays empty until it ends and its members wait in the frame; lists
  // still append at once.
  if (options_.sorted_keys && PyDict_Check(top.container.ptr())) {
    top.members.emplace_back(std::move(top.pending), std::move(value));
    return;
  }
  if (top.key.is_valid()) {
    if (PyDict_SetItem(top.container.ptr(), top.key.ptr(), value.ptr()) != 0) throw nb::python_error();
    // A valid key is what sends a value to the dict branch, so it is cleared once used.
    top.key = nb::object();
  } else {
    if (PyList_Append(top.container.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
}

void PyEncoder::begin_object() { frames_.push_back({nb::dict(), nb::object()}); }

void PyEncoder::key(std::string_view name) {
  if (options_.sorted_keys) {
    frames_.back().pending.assign(name);
  } else {
    frames_.back().key = nb::str(name.data(), name.size());
  }
}

void PyEncoder::end_object() {
  Frame& top = frames_.back();
  if (options_.sorted_keys) {
    std::sort(top.members.begin(), top.members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });  // byte order
    for (auto& [name, value] : top.members) {
      nb::str key(name.data(), name.size());
      if (PyDict_SetItem(top.container.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
  }
  // Popping destroys the frame, so the container is moved out first; put must run after the pop to
  // reach the parent.
  nb::object done = std::move(top.container);
  frames_.pop_back();
  put(std::move(done));
}

void PyEncoder::begin_array() { frames_.push_back({nb::list(), nb::object()}); }

// A list frame never gathers members, so the sorting step has nothing to do here.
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

void PyEncoder::write_value(const Json& value) {
  put(options_.plain_values ? json_to_plain_py(value) : json_to_py_with_refs(value));
}

}  // namespace travik::python::convert
