#pragma once
// Records read straight from Python values by their field lists: what a Python subclass, middleware or
// provider returns (a dict, another Mapping, or a dataclass instance) becomes a record without a detour
// through JSON text. The rules every reader of a record from a Python value follows:
//
//   record    a dataclass instance (its `__dataclass_fields__` order, values from `__dict__`), else a dict or
//             a collections.abc.Mapping (keys(), values() and len() taken once, paired by index); every key
//             must be a str, unknown keys are skipped unread. No array form.
//   text      a str, else "unexpected type: 'int' object is not an instance of 'str'".
//   flag      the truth value of any object.
//   u64       int or __index__, the interpreter's unsigned conversion (TypeError, OverflowError).
//   smaller   int or __index__ to a signed 64-bit value, then "OverflowError: out of range integral type
//   integers  conversion attempted" outside the field's range.
//   float     a float as is, else the interpreter's float() conversion.
//   list      list, tuple or any Sequence (str too: its characters reach the element reader), else a set
//             or frozenset in iteration order, else "unexpected type: ... 'Sequence'"; None is refused.
//   JSON      py_value_to_json below.
//   tagged    an object tagged by a key (artifacts, media types): the mapping becomes a JSON object first
//   enums     and is read from that, as a JSON value reader would.
//
// Failures come back as a json::JsonError (kind data, no position) whose message is the reader's text:
// "missing field `x`", "duplicate field `x`", "dict keys must have type str", "unsupported type T",
// "unexpected type: <type-mismatch text>", or the text of a Python exception raised while reading
// ("TypeError: ..."), whose error indicator is left clear. Interpreter lock held throughout.

#include <nanobind/nanobind.h>

#include <memory>

#include "base/json_fwd.h"
#include "base/json_record.h"
#include "base/result.h"

namespace travik::python::bridge {

// A decoder over one Python value; the value must stay alive while the decoder is used.
std::unique_ptr<json::Decoder> make_py_decoder(nanobind::handle value);

// The JSON rule of the readers: None, exact bool, int within 64 bits ("JSON number out of range"
// otherwise), list/tuple, dict (str keys, sorted), str, bytes refused, float (non-finite: null), set,
// frozenset or Sequence as arrays, Mapping or dataclass as objects, anything else "unsupported type T".
// Never produces session-reference or pickle markers.
[[nodiscard]] Result<Json, json::JsonError> py_value_to_json(nanobind::handle value);

template <class T>
[[nodiscard]] Result<T, json::JsonError> read_py(nanobind::handle value) {
  T out{};
  auto decoder = make_py_decoder(value);
  if (auto st = json::Codec<T>::read(*decoder, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace travik::python::bridge
