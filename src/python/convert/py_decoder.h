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

// What py_data_to_json does where readers differ; the defaults are the record readers' rule. The workflow
// history's dict reader has its own (telemetry/history_reader.cpp).
struct PyJsonRules {
  enum class WideInt {
    out_of_range,   // an int past 64 bits: "JSON number out of range"
    over_128_bits,  // past 128 bits "OverflowError: Python int larger than 128 bits", else out of range
    named_width,    // past 128 bits as above, else "invalid type: integer `N` as u128, expected any value" (i128)
  };
  WideInt wide_int = WideInt::out_of_range;
  // bytes and bytearray holding UTF-8 read as that text instead of being refused
  bool utf8_bytes_as_text = false;
  // a member name that is not a str: "unexpected type: 'int' object is not an instance of 'str'" instead of
  // "dict keys must have type str"
  bool member_name_type_text = false;
  // an object that is both a dataclass instance and a Mapping read by its fields
  bool dataclass_first = false;
};

// The JSON value of a Python value: None, bool, int (64-bit), float (non-finite: null), str,
// list/tuple/set/Sequence, dict/Mapping/dataclass (str keys), as `rules` say. No session references or
// other markers are made: anything else is refused. `depth` counts the levels already open above the value
// (json::kMaxDepth bounds them all).
[[nodiscard]] Result<Json, json::JsonError> py_data_to_json(nanobind::handle value, const PyJsonRules& rules = {},
                                                            int depth = 0);

}  // namespace travik::python::convert
