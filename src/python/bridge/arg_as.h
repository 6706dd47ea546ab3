#pragma once
// arg_as<T>: an argument converted to the type of the record member it fills, with the errors of args.h
// and instance.h (None for an absent optional record). The counterpart of to_py for RecordClass::init
// (record_class.h).

#include <nanobind/nanobind.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_of.h"

namespace travik {
class BoxedJson;
}

namespace travik::python::bridge {

// A JSON-valued member: None leaves it null, anything else goes through the module's JSON conversion
// (values without a JSON form kept in the active step's registry). Defined beside that conversion
// (python/convert/record_json_members.cpp): no JSON header here.
BoxedJson arg_json(nanobind::handle value, const char* name);

template <class T>
inline constexpr bool kNoArgConversion = false;

template <class T>
inline constexpr bool kOptionalRecord = false;
template <WrappedRecord Record>
inline constexpr bool kOptionalRecord<std::optional<Record>> = true;

// A double narrowed to single precision as the records store it: beyond its range it becomes infinite.
inline float narrow_f32(double wide) {
  if (std::isfinite(wide) && std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(wide));
  }
  return static_cast<float>(wide);
}

// Any object, held as is, None included: for a member read back as given (a callable called later).
inline nanobind::object arg_any(nanobind::handle value, const char* /*name*/) { return nanobind::borrow(value); }

template <class T>
T arg_as(nanobind::handle value, const char* name) {
  if constexpr (std::same_as<T, std::uint32_t>) {
    return arg_u32(value, name);
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return arg_u64(value, name);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return arg_i64(value, name);
  } else if constexpr (std::same_as<T, bool>) {
    return arg_bool(value, name);
  } else if constexpr (std::same_as<T, double>) {
    return arg_f64(value, name);
  } else if constexpr (std::same_as<T, std::string>) {
    return arg_str(value, name);
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    return arg_opt_str(value, name);
  } else if constexpr (std::same_as<T, std::optional<bool>>) {
    if (value.is_none()) return std::nullopt;
    return arg_bool(value, name);
  } else if constexpr (std::same_as<T, std::optional<double>>) {
    return arg_opt_f64(value, name);
  } else if constexpr (std::same_as<T, float>) {
    return narrow_f32(arg_f64(value, name));
  } else if constexpr (std::same_as<T, std::optional<float>>) {
    auto wide = arg_opt_f64(value, name);
    if (!wide) return std::nullopt;
    return narrow_f32(*wide);
  } else if constexpr (std::same_as<T, std::optional<std::uint32_t>>) {
    return arg_opt_u32(value, name);
  } else if constexpr (std::same_as<T, std::optional<std::uint64_t>>) {
    return arg_opt_u64(value, name);
  } else if constexpr (std::same_as<T, std::optional<std::vector<std::string>>>) {
    if (value.is_none()) return std::nullopt;
    return arg_str_list(value, name);
  } else if constexpr (std::same_as<T, std::optional<std::filesystem::path>>) {
    // A str or None, held as a path (path objects are refused like any other non-str).
    auto text = arg_opt_str(value, name);
    if (!text) return std::nullopt;
    return std::filesystem::path(std::move(*text));
  } else if constexpr (std::same_as<T, BoxedJson>) {
    return arg_json(value, name);
  } else if constexpr (std::same_as<T, nanobind::object>) {
    // Any object, held as is; None holds nothing (to_py reads it back as None).
    return value.is_none() ? nanobind::object() : nanobind::borrow(value);
  } else if constexpr (WrappedRecord<T>) {
    return arg_instance<typename PyOf<T>::type>(value, name).record;
  } else if constexpr (kOptionalRecord<T>) {
    if (value.is_none()) return std::nullopt;
    return arg_instance<typename PyOf<typename T::value_type>::type>(value, name).record;
  } else {
    static_assert(kNoArgConversion<T>, "no argument conversion for this member type");
  }
}

}  // namespace travik::python::bridge
