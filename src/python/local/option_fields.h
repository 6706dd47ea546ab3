#pragma once
// Value conversions of the local option classes beyond bridge::to_py/arg_as: paths held from text, and
// single-precision floats that saturate. The classes declare their fields with bridge::RecordClass.

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "python/bridge/args.h"

namespace travik::python::local {

namespace nb = nanobind;

inline nb::object opt_path_to_py(const std::optional<std::filesystem::path>& value) {
  if (!value) return nb::none();
  const std::string text = value->string();
  return nb::str(text.data(), text.size());
}

// A str or None, held as a path (path objects are refused like any other non-str).
inline std::optional<std::filesystem::path> arg_opt_path_text(nb::handle value, const char* name) {
  auto text = bridge::arg_opt_str(value, name);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// Anything float() takes, narrowed to single precision; beyond its range it becomes infinite.
inline std::optional<float> arg_opt_f32(nb::handle value, const char* name) {
  auto wide = bridge::arg_opt_f64(value, name);
  if (!wide) return std::nullopt;
  if (std::isfinite(*wide) && std::fabs(*wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(*wide));
  }
  return static_cast<float>(*wide);
}

// A read/write attribute over an optional path member, read and written as text.
template <auto Member, class Cls>
Cls& path_field(Cls& cls, const char* name) {
  using Record = typename Cls::Record;
  return cls.property(
      name, [](const Record& r) { return opt_path_to_py(r.*Member); },
      [](Record& r, nb::handle value, const char* value_name) { r.*Member = arg_opt_path_text(value, value_name); });
}

}  // namespace travik::python::local
