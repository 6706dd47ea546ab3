#pragma once
// The values a Python host exchanges with the adapter: the request dict it receives and the reading of the value
// its coroutine answers with. Shared by the native route of a host call and the route that stays on the loop.

#include <nanobind/nanobind.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/convert/py_decoder.h"
#include "python/convert/py_encoder.h"

namespace travik::python::custom {

// A host may answer with plain objects: any object whose `__dict__` is a dict stands for the object of its
// instance attributes, at any depth. Everything else is left for the JSON reading to take or refuse. Lock held.
nanobind::object plain_value(nanobind::handle value);

// Lock held: the awaited value read as the operation's result record, or the ValueError text of the failure.
template <class Record>
std::expected<Record, std::string> read_result(nanobind::handle value) {
  auto json = convert::py_data_to_json(plain_value(value));
  if (!json)
    return std::unexpected(
        bridge::exception_text(PyExc_ValueError, "failed to depythonize result: " + json.error().display()));
  auto record = json::from_json_value<Record>(*json);
  if (!record) {
    return std::unexpected(
        bridge::exception_text(PyExc_ValueError, "result did not match expected schema: " + record.error().display()));
  }
  return std::move(*record);
}

// The request dict a host receives: the record's fields in declaration order, unset options left out, JSON
// values as plain data (object keys ascending, no marker interpreted). Lock held; raises ValueError.
template <class Record>
nanobind::object request_dict(const Record& record) {
  auto dict = convert::record_to_py(record, convert::PyEncoderOptions{.plain_values = true});
  if (!dict) bridge::raise_value_error("failed to pythonize request: " + dict.error().display());
  return std::move(*dict);
}

// A delete_voice answer: any value but False or an exception object, which report that nothing was deleted.
struct Deleted {};

inline std::expected<Deleted, std::string> read_deleted(nanobind::handle value) {
  if (value.ptr() == Py_False) return std::unexpected(std::string("the host answered False"));
  if (PyExceptionInstance_Check(value.ptr())) {
    return std::unexpected("an exception object is not a successful deletion: " + bridge::exception_object_text(value));
  }
  return Deleted{};
}

}  // namespace travik::python::custom
