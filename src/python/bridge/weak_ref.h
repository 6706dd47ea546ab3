#pragma once
// Reading a weak reference. The borrowed read (PyWeakref_GetObject) is deprecated from 3.13 on, since the object
// may go while borrowed; where the owned read exists it is the one used.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// The object `weakref` refers to, owned, or an empty object when it is gone. Lock held; leaves no error set.
inline nanobind::object weak_target(PyObject* weakref) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weakref, &target) < 0) {
    PyErr_Clear();
    return {};
  }
  return nanobind::steal(target);
#else
  PyObject* target = PyWeakref_GetObject(weakref);
  if (target == nullptr) {
    PyErr_Clear();
    return {};
  }
  if (target == Py_None) return {};
  return nanobind::borrow(target);
#endif
}

}  // namespace travik::python::bridge
