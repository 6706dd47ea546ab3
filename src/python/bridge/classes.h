#pragma once
// Finishing touches shared by every class the module defines, the instance check of receivers and
// arguments, and the list conversion of records into new Python objects.

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace travik::python::bridge {

// Plain classes carry no module part in their type name, so their `__module__` reads "builtins"; they
// are reached as attributes of the `travik` module. (HttpClientHandle is the one class under "travik".)
template <class T, class... Extra>
void finish_class(nanobind::class_<T, Extra...>& cls) {
  cls.attr("__module__") = "builtins";
}

// "'{qualified type name}' object is not an instance of '{class_name}'", or "'None' is not an
// instance of '{class_name}'".
std::string not_an_instance_text(nanobind::handle object, const char* class_name);

// Raises TypeError with not_an_instance_text (receivers of getters and methods).
[[noreturn]] void raise_not_an_instance(nanobind::handle object, const char* class_name);

// The wrapper behind `self` (an instance of T's class or of a subclass), else the TypeError above.
// Getters and methods take `self` as a handle so a foreign receiver gets this text.
template <class T>
const T& instance_of(nanobind::handle self, const char* class_name) {
  if (!nanobind::isinstance<T>(self)) raise_not_an_instance(self, class_name);
  return *nanobind::inst_ptr<T>(self);
}

// A read-only attribute whose getter takes `self` as a handle, None included, so that a foreign
// receiver (`Cls.attr.fget(None)`) meets the instance check's text rather than a generic overload error.
template <class T, class Getter>
void def_getter(nanobind::class_<T>& cls, const char* name, Getter&& getter, const char* doc) {
  nanobind::object fget = nanobind::cpp_function(std::forward<Getter>(getter), nanobind::arg("self").none());
  static nanobind::handle property_type = nanobind::handle(reinterpret_cast<PyObject*>(&PyProperty_Type));
  cls.attr(name) = property_type(fget, nanobind::none(), nanobind::none(), doc);
}

// A new list of new objects of the wrapper class Py, one per record, in order.
template <class Py, class Record>
nanobind::list records_into_pylist(std::vector<Record> records) {
  nanobind::list out;
  for (Record& record : records) out.append(nanobind::cast(Py{std::move(record)}));
  return out;
}

// The same check for a named argument: TypeError "argument '{name}': ...".
[[noreturn]] void raise_not_an_instance_argument(nanobind::handle value, const char* name, const char* class_name);

template <class T>
const T& arg_instance(nanobind::handle value, const char* name, const char* class_name) {
  if (!nanobind::isinstance<T>(value)) raise_not_an_instance_argument(value, name, class_name);
  return *nanobind::inst_ptr<T>(value);
}

}  // namespace travik::python::bridge
