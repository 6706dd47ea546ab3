#pragma once
// Records written straight to Python objects: the record's field list drives a json::Encoder whose output is
// dicts (keys in declaration order, unlike a Json value's sorted keys), lists, str, int, float, bool and None.
// JSON-valued members go through json_to_py_with_refs. Call with the interpreter lock held; Python failures raise
// (nb::python_error), a record that cannot be written (a non-UTF-8 path) is returned as its JsonError.

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace travik::python::convert {

struct PyEncoderOptions {
  bool plain_values = false;  // JSON-valued members through json_to_plain_py (markers left as dicts)
  // Dict keys in byte order, as a dict made from a JSON value lists them, without building the value first.
  bool sorted_keys = false;
};

class PyEncoder final : public json::Encoder {
 public:
  PyEncoder() = default;
  explicit PyEncoder(PyEncoderOptions options) : options_(options) {}

  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void write_null() override;
  void write_bool(bool value) override;
  void write_u64(std::uint64_t value) override;
  void write_i64(std::int64_t value) override;
  void write_f64(double value) override;  // non-finite values stay floats: Python can hold them
  void write_string(std::string_view value) override;
  void write_value(const Json& value) override;

  nanobind::object take() { return std::move(result_); }

 private:
  void put(nanobind::object value);
  struct Frame {
    nanobind::object container;  // a dict or a list
    nanobind::object key;        // the pending key of a dict
    // sorted_keys: the members, put into the dict in key order when the object ends.
    std::vector<std::pair<std::string, nanobind::object>> members;
    std::string pending;
  };
  std::vector<Frame> frames_;
  nanobind::object result_;
  PyEncoderOptions options_;
};

template <class T>
[[nodiscard]] Result<nanobind::object, json::JsonError> record_to_py(const T& record, PyEncoderOptions options = {}) {
  PyEncoder e(options);
  json::Codec<T>::write(e, record);
  if (e.error()) return std::unexpected(*e.error());
  return e.take();
}

}  // namespace travik::python::convert
