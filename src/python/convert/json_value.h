#pragma once
// Conversions between Python values and JSON values. Every function is called with the interpreter lock held and
// reports failure as a Python exception (it throws nb::python_error).
//
// Python to JSON follows one of three rules, and each function's name says which:
//   *_with_refs   the first that applies: None; bool (numpy's boolean scalar too); int within 64 bits; float (also
//                 big ints; NaN and infinities become null); str; list; dict (keys through str()); tuple; anything
//                 else becomes a session-reference marker {"__travik_session_ref__": key} in the active registry
//                 (TypeError when none is active).
//   *_plain_*     the same kinds, but no registry and no serialize hook: an object with no JSON form is a TypeError.
//   py_data_to_json (convert/py_decoder.h)  the record readers' rule: mappings, dataclasses and any sequence, for
//                 values that Python code hands back in place of a record; it reports a JsonError instead.
// JSON to Python: the plain mapping, with session-reference markers resolved in the active registry
// (json_to_py_with_refs) or left as the one-key dicts they are (json_to_plain_py). A pickle marker
// {"__travik_pickled__": text} is never unpickled: it stays the dict it is, since unpickling data from outside runs
// code. Containers nested deeper than kMaxConvertDepth raise ValueError.

#include "base/json/boxed_json.h"
#include "base/json/fwd.h"

#include <nanobind/nanobind.h>

#include <string>

namespace travik::python::convert {

namespace nb = nanobind;

inline constexpr int kMaxConvertDepth = 128;

// May insert unconvertible objects into the active registry.
[[nodiscard]] Json py_to_json_with_refs(nb::handle object);
// The same value boxed, for JSON-valued record members: callers need only json/fwd.h, not the full JSON header.
[[nodiscard]] BoxedJson py_to_boxed_json_with_refs(nb::handle object);
// A dict (or subclass) to a JSON object, values through py_to_json_with_refs.
[[nodiscard]] Json py_dict_to_json_with_refs(nb::handle dict);
// Never touches a registry nor calls a serialize hook: an object with no JSON form is a TypeError.
[[nodiscard]] Json py_to_plain_json(nb::handle object);
[[nodiscard]] Json py_dict_to_plain_json(nb::handle dict);
// A new Python object; may read the active registry.
[[nodiscard]] nb::object json_to_py_with_refs(const Json& value);
// The plain mapping only: a session-reference marker stays the one-key dict it is (stream-chunk dicts).
[[nodiscard]] nb::object json_to_plain_py(const Json& value);
// The same for a tree handed over: it is taken apart while converted (cheaper than converting a copy and then
// destroying it) and left null.
[[nodiscard]] nb::object json_to_py_with_refs(Json&& value);
[[nodiscard]] nb::object json_to_plain_py(Json&& value);

// The type's `__name__` text, or "<unknown>" when it cannot be read (the error is discarded).
[[nodiscard]] std::string type_name_of(nb::handle type);

}  // namespace travik::python::convert
