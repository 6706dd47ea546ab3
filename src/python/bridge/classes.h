#pragma once
// Finishing touches shared by every class the module defines, and read-only attributes that check their
// receiver. Instance checks: instance.h; records as new Python objects: to_py.h.

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "python/bridge/errors.h"

namespace travik::python::bridge {

// The type name of a class is its own name alone ("Name", not "travik.Name") on every interpreter: Python 3.12 on
// keeps the module part that nanobind's class maker for older interpreters drops, and the interpreter's own texts
// print the type name ("unhashable type: 'Name'", the default repr, "cannot pickle 'Name' object").
void drop_module_from_type_name(nanobind::handle type);

// Plain classes carry no module part in their type name, so their `__module__` reads "builtins"; they
// are reached as attributes of the `travik` module. (HttpClientHandle is the one class under "travik".)
inline void finish_type(nanobind::handle type) {
  drop_module_from_type_name(type);
  type.attr("__module__") = "builtins";
}

template <class T, class... Extra>
void finish_class(nanobind::class_<T, Extra...>& cls) {
  finish_type(cls);
}

// For a base class meant for Python subclassing whose constructor takes no arguments: creating an
// instance with arguments raises TypeError "{name}() takes no arguments", also for a subclass that
// defines `__init__` with parameters but no `__new__` of its own. The type's allocation slot is wrapped,
// so `super().__new__(cls)` in a subclass still reaches it; `__init__` stays as the class defines it.
template <class T>
void refuse_constructor_arguments(nanobind::class_<T>& cls) {
  static newfunc original = nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  original = type->tp_new;
  type->tp_new = [](PyTypeObject* subtype, PyObject* args, PyObject* kwargs) -> PyObject* {
    if ((args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
      const std::string name = nanobind::type_name(nanobind::type<T>()).c_str();  // "builtins.Name"
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments", name.substr(name.rfind('.') + 1).c_str());
      return nullptr;
    }
    return original(subtype, args, kwargs);
  };
  PyType_Modified(type);
}

// Copy and pickle refused, for classes whose state the interpreter's default reduction cannot see (it
// would make an empty copy): `__reduce__` raises TypeError "cannot pickle 'X' object", X the type's name.
template <class T, class... Extra>
void refuse_pickle(nanobind::class_<T, Extra...>& cls) {
  cls.def("__reduce__", [](nanobind::handle self) -> nanobind::object {
    raise_type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
  });
}

// A Python property over `fget` and, when valid, `fset`. A read-write one refuses deletion with
// AttributeError "property has no deleter". Without `doc` its `__doc__` is None (a property would otherwise
// copy the getter's rendered signature).
nanobind::object make_property(nanobind::handle fget, nanobind::handle fset, const char* doc);

// A read-only attribute whose getter takes `self` as a handle, None included, so that a foreign
// receiver (`Cls.attr.fget(None)`) meets the instance check's text rather than a generic overload error.
template <class T, class Getter>
void def_getter(nanobind::class_<T>& cls, const char* name, Getter&& getter, const char* doc) {
  nanobind::object fget = nanobind::cpp_function(std::forward<Getter>(getter), nanobind::arg("self").none());
  cls.attr(name) = make_property(fget, nanobind::handle(), doc);
}

// The same for a read-write attribute: the setter also takes its value as a handle, None included, so that its
// own conversion names the attribute in the error instead of nanobind's overload text. `value_name` is the
// setter's parameter name.
template <class T, class Getter, class Setter>
void def_property(nanobind::class_<T>& cls, const char* name, Getter&& getter, Setter&& setter, const char* doc,
                  const char* value_name = "value") {
  nanobind::object fget = nanobind::cpp_function(std::forward<Getter>(getter), nanobind::arg("self").none());
  nanobind::object fset = nanobind::cpp_function(std::forward<Setter>(setter), nanobind::arg("self").none(),
                                                 nanobind::arg(value_name).none());
  cls.attr(name) = make_property(fget, fset, doc);
}

}  // namespace travik::python::bridge
