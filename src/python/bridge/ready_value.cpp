// A small awaitable type whose send returns its value at once (the coroutine protocol's "return" outcome).
#include "python/bridge/ready_value.h"

namespace nb = nanobind;

namespace travik::python::bridge {
namespace {

// Lets native code answer an await without suspending: ready_awaitable puts a strong reference to
// the value in a garbage-collected object, which acts as its own iterator. Awaiting, send and next
// read that value and leave it in place, so no progress is recorded between steps.
struct ReadyValue {
  PyObject_HEAD PyObject* value;
};

PyObject* ready_self(PyObject* self) { return Py_NewRef(self); }

// The sent value is ignored, as there is no suspended point to receive it; the caller gets its own
// reference in `result`.
PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  *result = Py_NewRef(reinterpret_cast<ReadyValue*>(self)->value);
  return PYGEN_RETURN;
}

// The iterator protocol's form of the same outcome, for callers that step it with next().
PyObject* ready_next(PyObject* self) {
  // The exception is built first because PyErr_SetObject would unpack a tuple into constructor
  // arguments: (1, 2) would become StopIteration(1, 2), whose value is 1.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, reinterpret_cast<ReadyValue*>(self)->value);
  if (stop == nullptr) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

PyObject* ready_send_method(PyObject* self, PyObject*) { return ready_next(self); }

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to it, so the collector must see that one too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ReadyValue*>(self)->value);
  return 0;
}

int ready_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ReadyValue*>(self)->value);
  return 0;
}

void ready_dealloc(PyObject* self) {
  // Untracked first, so a collection set off by releasing the value cannot traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<ReadyValue*>(self)->value);
  // Read before tp_free, after which `self` is gone; the type's reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef ready_methods[] = {
    {"send", ready_send_method, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* ready_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(ready_self)},
        {Py_am_send, reinterpret_cast<void*>(ready_send)},
        {Py_tp_iter, reinterpret_cast<void*>(ready_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
        {Py_tp_methods, ready_methods},
        {Py_tp_traverse, reinterpret_cast<void*>(ready_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(ready_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec{"travik._ReadyValue", sizeof(ReadyValue), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(made);  // kept for the interpreter's life
  }();
  return type;
}

}  // namespace

nb::object ready_awaitable(nb::handle value) {
  PyTypeObject* type = ready_type();
  nb::object made = nb::steal(type->tp_alloc(type, 0));
  if (!made.is_valid()) throw nb::python_error();
  // tp_alloc zeroes the object, so until this store `value` is null, which Py_VISIT and Py_CLEAR
  // accept.
  reinterpret_cast<ReadyValue*>(made.ptr())->value = Py_NewRef(value.ptr());
  return made;
}

}  // namespace travik::python::bridge
