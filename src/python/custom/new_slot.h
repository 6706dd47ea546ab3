#pragma once
// Installs a class's `__new__`: the function is stored as the class attribute (a staticmethod, so
// `Class.__new__(Class, ...)` and `super().__new__(cls, ...)` reach it) and becomes the type's allocation slot,
// which Python subclasses without a `__new__` of their own inherit. The binding layer's metaclass does not turn
// an assigned `__new__` into the slot and constructs through a vectorcall of its own, hence both are set here. `Tag`
// gives each class its own slot.

#include <nanobind/nanobind.h>

namespace travik::python::custom {

template <class Tag>
void install_new(nanobind::handle cls, nanobind::object function) {
  static PyObject* stored = nullptr;
  stored = function.inc_ref().ptr();  // lives as long as the class: never released
  cls.attr("__new__") = nanobind::handle(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(function);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_vectorcall = nullptr;  // the binding layer's fast construction path would bypass the slot
  type->tp_new = [](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject* full = PyTuple_New(count + 1);
    if (full == nullptr) return nullptr;
    Py_INCREF(type);
    PyTuple_SET_ITEM(full, 0, reinterpret_cast<PyObject*>(type));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyTuple_GET_ITEM(args, i);
      Py_INCREF(item);
      PyTuple_SET_ITEM(full, i + 1, item);
    }
    PyObject* result = PyObject_Call(stored, full, kwargs);
    Py_DECREF(full);
    return result;
  };
}

}  // namespace travik::python::custom
