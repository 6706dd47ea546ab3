#pragma once
// to_py: a record member as a new Python object, the conversion behind the declarative getters
// (record_class.h). Each overload returns the narrowest nanobind type, so a getter's rendered signature
// still names int, float, str or list; records become new objects of their wrapper class (py_of.h).
// Interpreter lock held.

#include <nanobind/nanobind.h>

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/bridge/py_of.h"
#include "python/bridge/py_text.h"

namespace travik {
class BoxedJson;
class Uuid;
}  // namespace travik

namespace travik::python::bridge {

template <std::integral Int>
  requires(!std::same_as<Int, bool>)
nanobind::int_ to_py(Int value) {
  return nanobind::int_(value);
}

inline nanobind::bool_ to_py(bool value) { return nanobind::bool_(value); }
inline nanobind::float_ to_py(double value) { return nanobind::float_(value); }
// Widened as stored: 0.1f reads 0.10000000149011612.
inline nanobind::float_ to_py(float value) { return nanobind::float_(static_cast<double>(value)); }
inline nanobind::str to_py(const std::string& text) { return py_str(text); }
// A view (an interned event type name) reads as its text. A template, so that only a view gets here.
template <std::same_as<std::string_view> View>
nanobind::str to_py(View text) {
  return py_str(text);
}
// A path reads as its text. A template, so that text never converts to a path to get here.
template <std::same_as<std::filesystem::path> Path>
nanobind::str to_py(const Path& path) {
  return py_str(path.native());
}

// An id reads as its hyphenated lower-case text. A template, so that only a Uuid gets here.
template <std::same_as<Uuid> Id>
nanobind::str to_py(const Id& id) {
  return py_str(id.to_string());
}

// A held Python object as is; an empty one (nothing held) reads None.
inline nanobind::object to_py(const nanobind::object& held) { return held.is_valid() ? held : nanobind::none(); }

// The value through the module's JSON conversion (session-reference markers resolved); defined beside that
// conversion, in python/convert/record_json_members.cpp.
nanobind::object to_py(const BoxedJson& value);

// Declared first so that they nest in any order (a vector of optionals, an optional vector).
template <class T>
nanobind::object to_py(const std::optional<T>& value);
template <class T>
nanobind::list to_py(const std::vector<T>& items);
template <class T>
  requires(!std::same_as<T, char>)
nanobind::object to_py(const T* value);

// A copy of the record in a new object of its wrapper class.
template <WrappedRecord Record>
nanobind::object to_py(const Record& record) {
  return nanobind::cast(typename PyOf<Record>::type{record});
}

template <class T>
nanobind::object to_py(const std::optional<T>& value) {
  if (!value) return nanobind::none();
  return to_py(*value);
}

template <class T>
nanobind::list to_py(const std::vector<T>& items) {
  nanobind::list out;
  for (const T& item : items) out.append(to_py(item));
  return out;
}

// An alternative that may be absent, as a variant's get_if gives it.
template <class T>
  requires(!std::same_as<T, char>)
nanobind::object to_py(const T* value) {
  if (value == nullptr) return nanobind::none();
  return to_py(*value);
}

}  // namespace travik::python::bridge
