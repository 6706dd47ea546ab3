#pragma once
// Session-reference markers: a live Python object that has no JSON form travels through JSON as the one-member
// object {"__travik_session_ref__": "<key>"}, the key naming its entry in the active session registry.

#include "base/json/fwd.h"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace travik::python::convert {

namespace nb = nanobind;

inline constexpr std::string_view kSessionRefMarker = "__travik_session_ref__";

// Stores `object` in the active registry and returns its marker. An object whose class has
// `__travik_serialize__` is stored as a payload value when its hook succeeds, else as a live object.
// Raises TypeError when no registry is active and RuntimeError when the registry refuses the entry.
[[nodiscard]] Json route_to_session_registry(nb::handle object);

// The object a marker's key text names in the active registry; RuntimeError when it cannot be had.
[[nodiscard]] nb::object resolve_session_ref(const std::string& key_text);

}  // namespace travik::python::convert
