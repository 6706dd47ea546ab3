// Argument conversion helpers; texts follow the conventions every family uses.
#include "python/bridge/args.h"

#include <fmt/format.h>

#include <limits>

#include "python/bridge/errors.h"
#include "python/bridge/instance.h"

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

// Converts Python argument handles to C++ values, and reports failure by setting a Python error
// and throwing nb::python_error. Integer readers share as_index, and the unsigned 32-bit and byte
// readers narrow the result of arg_u64. Optional readers turn None into nullopt and pass anything
// else to the plain reader. List readers apply a scalar reader to each item under the list's own
// argument name. All of this uses the interpreter's C API, so the caller must hold the interpreter
// lock.
std::string short_type_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void raise_cannot_convert(nb::handle value, const char* name, const char* target) {
  raise_argument_error(name, fmt::format("'{}' object cannot be converted to '{}'", short_type_name(value), target));
}

// Reads an int through the index protocol; a TypeError names the argument, an OverflowError passes unchanged.
nb::object as_index(nb::handle value, const char* name) {
  // Accepts int, bool and objects with __index__. A float is refused even when whole, so 3.0
  // raises a TypeError.
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_argument_error(name,
                           fmt::format("'{}' object cannot be interpreted as an integer", short_type_name(value)));
    }
    throw nb::python_error();
  }
  return nb::steal(index);
}

}  // namespace

// The error must be set before the throw, because nb::python_error captures the pending one. A
// float passed as concurrency reads "argument 'concurrency': 'float' object cannot be interpreted
// as an integer".
void raise_argument_error(const char* name, const std::string& message) {
  PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", name, message).c_str());
  throw nb::python_error();
}

std::string arg_str(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_not_instance(value, "str", name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nb::python_error();  // lone surrogates
  // The buffer belongs to the str object, so it is copied. Passing the size keeps any embedded
  // null characters.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> arg_opt_str(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_str(value, name);
}

bool arg_bool(nb::handle value, const char* name) {
  // Only True and False pass; the integers 0 and 1 are refused.
  if (!PyBool_Check(value.ptr())) raise_cannot_convert(value, name, "PyBool");
  return value.ptr() == Py_True;
}

double arg_f64(nb::handle value, const char* name) {
  double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid input, so only a pending error marks a failure. An int too large for a
  // double raises OverflowError, which passes through unchanged.
  if (result == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_argument_error(name, fmt::format("must be real number, not {}", short_type_name(value)));
    }
    throw nb::python_error();
  }
  return result;
}

std::optional<double> arg_opt_f64(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_f64(value, name);
}

std::int64_t arg_i64(nb::handle value, const char* name) {
  nb::object index = as_index(value, name);
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Overflow is tested first because the call then returns -1 without setting a Python error.
  if (overflow != 0) raise_out_of_range();
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

std::uint64_t arg_u64(nb::handle value, const char* name) {
  nb::object index = as_index(value, name);
  if (PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT) == 1) raise_out_of_range();
  unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest value, 18446744073709551615, equals the error marker and is accepted when no error
  // is pending. One more sets an error, which is replaced by the common out-of-range one.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_out_of_range();
  }
  return result;
}

std::uint32_t arg_u32(nb::handle value, const char* name) {
  std::uint64_t wide = arg_u64(value, name);
  // 4294967295 passes and 4294967296 is refused. Negative values were already refused by arg_u64.
  if (wide > std::numeric_limits<std::uint32_t>::max()) raise_out_of_range();
  return static_cast<std::uint32_t>(wide);
}

std::optional<std::uint32_t> arg_opt_u32(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_u32(value, name);
}

std::optional<std::uint64_t> arg_opt_u64(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_u64(value, name);
}

std::vector<std::string> arg_str_list(nb::handle value, const char* name) {
  // A str is itself a sequence of strs, so without this test "abc" would become three items.
  if (PyUnicode_Check(value.ptr())) raise_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) raise_cannot_convert(value, name, "PySequence");
  std::vector<std::string> items;
  // The size is read once. If reading items shrinks the sequence, a later read fails and its error
  // is passed on; items added meanwhile are not read.
  Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) throw nb::python_error();
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item) throw nb::python_error();
    items.push_back(arg_str(item, name));
  }
  return items;
}

void require_dict(nb::handle value, const char* name) {
  // Subclasses of dict pass, but other mapping types do not.
  if (!PyDict_Check(value.ptr())) {
    raise_argument_error(name,
                         fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(value.ptr())->tp_name));
  }
}

std::vector<std::uint8_t> arg_byte_vec(nb::handle value, const char* name) {
  // bytes and bytearray are copied as one block, without a Python object per element; other
  // sequences take the slower loop below.
  if (PyBytes_Check(value.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
    return {data, data + PyBytes_GET_SIZE(value.ptr())};
  }
  if (PyByteArray_Check(value.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value.ptr()));
    return {data, data + PyByteArray_GET_SIZE(value.ptr())};
  }
  if (PyUnicode_Check(value.ptr())) raise_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) raise_cannot_convert(value, name, "PySequence");
  Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) throw nb::python_error();
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item) throw nb::python_error();
    std::uint64_t byte = arg_u64(item, name);
    // 255 is kept and 256 is refused here, before the cast could wrap it to 0. A negative element
    // has already failed in arg_u64.
    if (byte > 255) raise_out_of_range();
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

}  // namespace travik::python::bridge
