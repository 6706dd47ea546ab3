#pragma once
// Argument conversion with the binding layer's usual errors: a TypeError that names the argument
// ("argument 'text': 'int' object is not an instance of 'str'"), OverflowError for integers
// outside a field's range. Bindings take nb::handle parameters and convert them with these helpers so
// every family reports bad arguments the same way.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace travik::python::bridge {

// Raises TypeError "argument '{name}': {message}".
[[noreturn]] void raise_argument_error(const char* name, const std::string& message);

std::string arg_str(nanobind::handle value, const char* name);
std::optional<std::string> arg_opt_str(nanobind::handle value, const char* name);
bool arg_bool(nanobind::handle value, const char* name);
double arg_f64(nanobind::handle value, const char* name);
std::optional<double> arg_opt_f64(nanobind::handle value, const char* name);
std::uint32_t arg_u32(nanobind::handle value, const char* name);
std::uint64_t arg_u64(nanobind::handle value, const char* name);
std::int64_t arg_i64(nanobind::handle value, const char* name);
std::optional<std::uint32_t> arg_opt_u32(nanobind::handle value, const char* name);
std::optional<std::uint64_t> arg_opt_u64(nanobind::handle value, const char* name);
// A list (any sequence but str) of str.
std::vector<std::string> arg_str_list(nanobind::handle value, const char* name);

// Refuses anything but a dict: TypeError "argument '{name}': 'X' object cannot be converted to 'PyDict'", X the
// type's name as the interpreter gives it.
void require_dict(nanobind::handle value, const char* name);

// A byte payload: bytes, bytearray or any other sequence (never a str) of integers 0..255, copied. An element
// outside 0..255 raises OverflowError; one that is not an integer, TypeError naming the argument.
std::vector<std::uint8_t> arg_byte_vec(nanobind::handle value, const char* name);

}  // namespace travik::python::bridge
