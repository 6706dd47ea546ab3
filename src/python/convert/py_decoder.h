#pragma once
// Reading records straight from Python values, with the record field lists of base/json/record.h.
// Used where Python code hands a result back (subclass models, middleware, embedding models): the
// value is a mapping or a dataclass instance standing for an object; list and tuple values are
// read as lists but never as a record's array form.
//
// Failures come back as a JsonError whose message is the whole text:
//   a Python exception raised while reading   "<qualified type name>: <str(exc)>"
//   the record reader's messages              "missing field `x`", "duplicate field `x`", ...
//   a value that is not a mapping / str / ... "unexpected type: 'list' object is not an instance of 'Mapping'"
//                                             ("'None' is not an instance of 'str'" for None)
//   a mapping key that is not a str           "dict keys must have type str"
//   a JSON-valued field holding no JSON kind  "unsupported type datetime"
// Tagged and untagged enums (artifacts, media types) are read from the value's JSON form, so their
// messages are those of JSON reading. Call with the interpreter lock held; the Python error
// indicator is left clear.

#include <nanobind/nanobind.h>

#include <memory>

#include "base/json/record.h"
#include "base/result.h"

namespace travik::python::convert {

std::unique_ptr<json::Decoder> make_py_decoder(nanobind::handle value);

template <class T>
[[nodiscard]] Result<T, json::JsonError> read_py(nanobind::handle value) {
  T out{};
  auto decoder = make_py_decoder(value);
  if (auto st = json::Codec<T>::read(*decoder, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// The JSON value of a Python value by the readers' rule: None, bool, int (64-bit), float
// (non-finite: null), str, list/tuple/set/Sequence, dict/Mapping/dataclass (str keys). No session
// references or other markers are made: anything else is refused.
[[nodiscard]] Result<Json, json::JsonError> py_data_to_json(nanobind::handle value);

}  // namespace travik::python::convert
