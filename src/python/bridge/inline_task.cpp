// A coroutine object of our own that drives a Python coroutine inside one asyncio task: the task calls its
// send/throw/close, which hand each step to the coroutine and convert its end.
#include "python/bridge/inline_task.h"

#include <exception>
#include <utility>

#include "python/bridge/asyncio_attr.h"
#include "python/bridge/loop_waker_internal.h"

namespace nb = nanobind;

namespace travik::python::bridge {
namespace {

// Lives on the heap behind the Python object. `started` and `done` only ever go from false to
// true, and `coroutine` is non-null only between a successful `start()` and the end of the driver.
struct InlineState {
  InlineSteps steps;
  PyObject* coroutine = nullptr;  // strong; set by the first step, cleared when the coroutine ends
  bool started = false;
  bool done = false;
  bool cancel_thrown = false;  // the task was cancelled: a CancelledError now ends it as cancelled
};

// Holds just a pointer, so a zero-filled allocation is already a valid object with no state. The
// traverse, clear and dealloc functions test for that null.
struct InlineCoroutine {
  PyObject_HEAD InlineState* state;
};

// Looked up on the first call and then kept. Callers get a borrowed pointer and must not release
// it.
PyObject* cancelled_error() {
  static PyObject* type = asyncio_attr("CancelledError").ptr();
  return type;
}

// Dereferences without a null test: Python code cannot instantiate the type, and spawn_inline_task
// sets the pointer before it hands the driver to the loop.
InlineState& state_of(PyObject* self) { return *reinterpret_cast<InlineCoroutine*>(self)->state; }

// Ends the driver: the coroutine and the steps (which may hold Python objects) go now, lock held.
InlineSteps finish_state(InlineState& state) {
  // The flags are set before the coroutine is released, because that release can run Python code,
  // and a call back into the driver must then find it ended.
  state.done = true;
  state.started = true;
  Py_CLEAR(state.coroutine);
  // Handed to the caller, which may still need `finish` or `fail`. The captures go when the caller
  // drops the result.
  InlineSteps steps = std::move(state.steps);
  state.steps = {};
  // The name is put back because `__name__` can still be read, for instance by the task's repr,
  // after the driver has ended.
  state.steps.name = steps.name;
  return steps;
}

// Raises StopIteration carrying `value`, the way a coroutine returns it.
PyObject* stop_with(nb::handle value) {
  // The instance is built by hand because PyErr_SetObject would spread a tuple into constructor
  // arguments: a coroutine returning (1, 2) would then appear to return 1.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (stop == nullptr) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

// The error indicator, normalised, as an exception object carrying its traceback.
nb::object fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the indicator and gives three owned references. Type and traceback are
  // released below and the value goes to the result, which is invalid if no error was set.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
}

// The coroutine returned `value` (a new reference).
PyObject* returned(InlineState& state, PyObject* value) {
  nb::object held = nb::steal(value);
  const bool cancelled = state.cancel_thrown;
  // The driver ends before `finish` runs, so it stays ended even when the conversion raises. That
  // exception passes through guarded and becomes the task's.
  InlineSteps steps = finish_state(state);
  if (cancelled) {  // the caller gave up: its cancellation wins over a late value
    PyErr_SetNone(cancelled_error());
    return nullptr;
  }
  nb::object out = steps.finish(held);
  return stop_with(out);
}

// The coroutine raised (the error indicator is set).
PyObject* raised(InlineState& state) {
  // Taken out of the indicator first: finish_state releases Python objects, which may run Python
  // code, and that must not happen with an error pending.
  nb::object exception = fetch_exception();
  const bool cancelled = state.cancel_thrown;
  InlineSteps steps = finish_state(state);
  if (!exception.is_valid()) {
    PyErr_SetString(PyExc_SystemError, "coroutine failed without an exception");
    return nullptr;
  }
  // Both conditions matter. A CancelledError the coroutine raises without one having been thrown
  // in goes to `fail` like other exceptions, and so does a different exception raised in answer to
  // a cancellation.
  if (cancelled && PyObject_IsInstance(exception.ptr(), cancelled_error()) == 1) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    return nullptr;
  }
  // Leaves by a C++ exception that guarded turns back into the Python error, so the lines below
  // run only if `fail` returned normally.
  steps.fail(exception);
  PyErr_SetString(PyExc_SystemError, "inline task failure was not raised");
  return nullptr;
}

// The value of a pending StopIteration, clearing it (a new reference).
PyObject* stop_iteration_value() {
  nb::object stop = fetch_exception();
  if (!stop.is_valid()) return Py_NewRef(Py_None);
  PyObject* value = PyObject_GetAttrString(stop.ptr(), "value");
  if (value == nullptr) {
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  return value;
}

// Wraps the bodies of send, throw and close, since a C++ exception must not cross into the
// interpreter. A python_error goes back into the indicator as it was, another std::exception
// becomes a RuntimeError with its text, and null is returned for both.
template <class Body>
PyObject* guarded(Body body) {
  try {
    return body();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// One step of the task. The first call makes the coroutine through `start()`, and that call and
// later ones resume it. What it yields goes out unchanged, so the task itself waits on whatever
// the coroutine awaits.
PyObject* inline_send(PyObject* self, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    InlineState& state = state_of(self);
    if (state.done) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return nullptr;
    }
    if (!state.started) {
      state.started = true;
      nb::object coroutine;
      try {
        coroutine = state.steps.start();
      } catch (...) {
        // An exception from `start()` reaches the task unchanged, without passing through `fail`.
        // Ending the driver here makes a later send raise instead of calling `start()` again.
        finish_state(state);
        throw;
      }
      state.coroutine = coroutine.release().ptr();
      // A coroutine that has not begun accepts only None.
      arg = Py_None;
    }
    PyObject* out = nullptr;
    // PyIter_Send hands over a return value directly, with no StopIteration to unpack. `out` is a
    // new reference that either passes to the caller or is taken over by returned.
    switch (PyIter_Send(state.coroutine, arg, &out)) {
      case PYGEN_NEXT: return out;
      case PYGEN_RETURN: return returned(state, out);
      default: return raised(state);
    }
  });
}

PyObject* inline_next(PyObject* self) { return inline_send(self, Py_None); }

// Raises what throw() was given, as generator.throw would.
PyObject* raise_given(PyObject* const* args, Py_ssize_t nargs) {
  PyObject* first = args[0];
  if (PyExceptionInstance_Check(first)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
  } else if (PyExceptionClass_Check(first)) {
    PyErr_SetObject(first, nargs > 1 ? args[1] : nullptr);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

// How the task delivers a cancellation or a failed await. The coroutine may catch it and await
// again, in which case the new yield is returned and the driver goes on, or it may end by
// returning or raising.
PyObject* inline_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs < 1 || nargs > 3) {
      PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
      return nullptr;
    }
    InlineState& state = state_of(self);
    if (state.coroutine == nullptr) {  // not started (start never runs now) or already finished
      if (!state.done) finish_state(state);
      return raise_given(args, nargs);
    }
    PyObject* first = args[0];
    // throw accepts an instance or a class, and each needs its own test. An argument that is
    // neither makes the subclass test fail; that error is cleared so that the coroutine's own
    // throw judges the argument.
    const int is_cancel = PyExceptionInstance_Check(first) ? PyObject_IsInstance(first, cancelled_error())
                                                           : PyObject_IsSubclass(first, cancelled_error());
    // Stays set from here on: if the coroutine swallows the cancellation and returns 5 several
    // steps later, returned still ends the task as cancelled.
    if (is_cancel == 1) state.cancel_thrown = true;
    if (is_cancel < 0) PyErr_Clear();
    static PyObject* throw_name = detail::interned("throw");
    // Slot 0 is the receiver and the arguments follow, so throw(type, value, traceback) fills all
    // four slots and passes a count of 3 + 1 = 4.
    PyObject* call_args[4] = {state.coroutine, nullptr, nullptr, nullptr};
    for (Py_ssize_t k = 0; k < nargs; ++k) call_args[k + 1] = args[k];
    PyObject* out = PyObject_VectorcallMethod(
        throw_name, call_args, static_cast<std::size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (out != nullptr) return out;
    // Called as a method, throw reports a normal return as StopIteration, so the value has to be
    // read back from the exception.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) return returned(state, stop_iteration_value());
    return raised(state);
  });
}

PyObject* inline_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    InlineState& state = state_of(self);
    // An extra reference, because finish_state drops the one in the state and the coroutine must
    // survive until its own close has run. It is invalid if the driver never started or has ended,
    // and close then only marks the end.
    nb::object coroutine = nb::borrow(state.coroutine);
    if (!state.done) finish_state(state);
    if (coroutine.is_valid()) {
      static PyObject* close_name = detail::interned("close");
      nb::object ok = nb::steal(PyObject_CallMethodNoArgs(coroutine.ptr(), close_name));
      if (!ok.is_valid()) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* inline_self(PyObject* self) { return Py_NewRef(self); }

PyObject* inline_name(PyObject* self, void*) { return PyUnicode_FromString(state_of(self).steps.name); }

int inline_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* state = reinterpret_cast<InlineCoroutine*>(self)->state;
  if (state != nullptr) Py_VISIT(state->coroutine);
  return 0;
}

int inline_clear(PyObject* self) {
  auto* state = reinterpret_cast<InlineCoroutine*>(self)->state;
  if (state != nullptr) Py_CLEAR(state->coroutine);
  return 0;
}

void inline_dealloc(PyObject* self) {
  // Untracked first, so that a collection set off by the releases below cannot traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<InlineCoroutine*>(self);
  if (object->state != nullptr) {
    Py_CLEAR(object->state->coroutine);
    delete object->state;  // the steps' captures are released with the lock held
    object->state = nullptr;
  }
  // An instance of a heap type owns a reference to its type, so the type is read before the memory
  // is freed and released last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef inline_methods[] = {
    {"send", inline_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inline_throw)), METH_FASTCALL, nullptr},
    {"close", inline_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef inline_getset[] = {
    {"__name__", inline_name, nullptr, nullptr, nullptr},
    {"__qualname__", inline_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Made on the first call. asyncio takes its instances for coroutines because
// collections.abc.Coroutine recognises a type that has `__await__`, send, throw and close.
PyTypeObject* inline_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(inline_self)},
        {Py_tp_iter, reinterpret_cast<void*>(inline_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(inline_next)},
        {Py_tp_methods, inline_methods},
        {Py_tp_getset, inline_getset},
        {Py_tp_traverse, reinterpret_cast<void*>(inline_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(inline_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(inline_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec{"travik._InlineCoroutine", sizeof(InlineCoroutine), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* made = PyType_FromSpec(&spec);
    if (made == nullptr) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(made);  // kept for the interpreter's life
  }();
  return type;
}

}  // namespace

nb::object spawn_inline_task(nb::handle loop, InlineSteps steps) {
  PyTypeObject* type = inline_type();
  // tp_alloc zero-fills the object, so if creating the state below throws, dealloc finds a null
  // pointer and skips it.
  nb::object driver = nb::steal(type->tp_alloc(type, 0));
  if (!driver.is_valid()) throw nb::python_error();
  reinterpret_cast<InlineCoroutine*>(driver.ptr())->state = new InlineState{.steps = std::move(steps)};
  static PyObject* create_task_name = detail::interned("create_task");
  nb::object task = nb::steal(PyObject_CallMethodOneArg(loop.ptr(), create_task_name, driver.ptr()));
  if (!task.is_valid()) throw nb::python_error();
  return task;
}

// Uses `_get_running_loop` because it returns None when no loop runs, where `get_running_loop`
// raises.
nb::object running_loop_or_none() {
  static nb::handle get_running_loop = asyncio_attr("_get_running_loop");
  return get_running_loop();
}

}  // namespace travik::python::bridge
