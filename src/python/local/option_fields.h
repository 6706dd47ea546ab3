#pragma once
// Read/write attributes of the local option classes, one helper per value shape, each a thin wrapper over
// bridge::def_property: the getter builds a new Python value, the setter converts first and then replaces
// the field (a failed conversion leaves it as it was). Setter errors name "value".

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"

namespace travik::python::local {

namespace nb = nanobind;

inline nb::object opt_str_to_py(const std::optional<std::string>& value) {
  if (!value) return nb::none();
  return nb::str(value->data(), value->size());
}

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

// A bool or None.
inline std::optional<bool> arg_opt_bool(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return bridge::arg_bool(value, name);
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

template <class Py, class Read, class Write>
void def_field(nb::class_<Py>& cls, const char* name, Read read, Write write) {
  bridge::def_property(
      cls, name, [read](nb::handle self) -> nb::object { return read(bridge::self_instance<Py>(self).record); },
      [write](nb::handle self, nb::handle value) { write(bridge::self_instance<Py>(self).record, value); }, nullptr);
}

template <class Py, class Record>
void def_opt_str(nb::class_<Py>& cls, const char* name, std::optional<std::string> Record::*member) {
  def_field<Py>(
      cls, name, [member](const Record& r) { return opt_str_to_py(r.*member); },
      [member](Record& r, nb::handle value) { r.*member = bridge::arg_opt_str(value, "value"); });
}

template <class Py, class Record>
void def_opt_path(nb::class_<Py>& cls, const char* name, std::optional<std::filesystem::path> Record::*member) {
  def_field<Py>(
      cls, name, [member](const Record& r) { return opt_path_to_py(r.*member); },
      [member](Record& r, nb::handle value) { r.*member = arg_opt_path_text(value, "value"); });
}

template <class Py, class Record>
void def_opt_u32(nb::class_<Py>& cls, const char* name, std::optional<std::uint32_t> Record::*member) {
  def_field<Py>(
      cls, name,
      [member](const Record& r) -> nb::object {
        if (!(r.*member)) return nb::none();
        return nb::int_(*(r.*member));
      },
      [member](Record& r, nb::handle value) { r.*member = bridge::arg_opt_u32(value, "value"); });
}

// Final classes with no pickling: the interpreter's default reduction would make an empty copy.
template <class Py>
void refuse_pickle(nb::class_<Py>& cls) {
  cls.def("__reduce__", [](nb::handle self) -> nb::object {
    bridge::raise_type_error(fmt::format("cannot pickle '{}' object", Py_TYPE(self.ptr())->tp_name));
  });
}

}  // namespace travik::python::local
