#pragma once
// Finishing touches shared by every class the module defines, and read-only attributes that check their
// receiver. Instance checks: instance.h; records as new Python objects: to_py.h.

#include <nanobind/nanobind.h>

#include <utility>

namespace travik::python::bridge {

// Plain classes carry no module part in their type name, so their `__module__` reads "builtins"; they
// are reached as attributes of the `travik` module. (HttpClientHandle is the one class under "travik".)
template <class T, class... Extra>
void finish_class(nanobind::class_<T, Extra...>& cls) {
  cls.attr("__module__") = "builtins";
}

// A read-only attribute whose getter takes `self` as a handle, None included, so that a foreign
// receiver (`Cls.attr.fget(None)`) meets the instance check's text rather than a generic overload error.
// Without `doc` the attribute's `__doc__` is None (a property would otherwise copy the getter's
// rendered signature).
template <class T, class Getter>
void def_getter(nanobind::class_<T>& cls, const char* name, Getter&& getter, const char* doc) {
  nanobind::object fget = nanobind::cpp_function(std::forward<Getter>(getter), nanobind::arg("self").none());
  static nanobind::handle property_type = nanobind::handle(reinterpret_cast<PyObject*>(&PyProperty_Type));
  nanobind::object property = property_type(fget, nanobind::none(), nanobind::none(), doc);
  if (doc == nullptr) property.attr("__doc__") = nanobind::none();
  cls.attr(name) = property;
}

}  // namespace travik::python::bridge
