// Calls from the pipeline engine into the user's Python callbacks.
#include "base/runtime/kept_worker.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/exit_unwind.h"
#include "python/pipeline/python_call_internal.h"

namespace travik::python::pipeline {

namespace {

bridge::PyCallFailure failure_of(const nb::python_error& error) {
  return {bridge::exception_text(error), std::make_shared<bridge::PyRef>(error.value())};
}

}  // namespace

std::optional<bridge::PyCallFailure> PythonCallable::call_now(FunctionRef<nb::object()> make_arg,
                                                              FunctionRef<void(nb::handle)> accept,
                                                              bridge::PyRef& pending) const {
  nb::gil_scoped_acquire gil;
  if (!nb::is_alive()) return bridge::PyCallFailure{"the Python interpreter is shutting down", {}};
  bridge::drain_pending_releases();
  nb::object arg;
  try {
    arg = make_arg();
  } catch (nb::python_error& error) {
    return failure_of(error);
  }
  // A fresh copy per call: a context can be entered by one thread at a time, and a call must not see variables
  // set by a sibling call.
  nb::object context = nb::steal(PyContext_Copy(caller_.context().ptr()));
  if (!context.is_valid() || PyContext_Enter(context.ptr()) != 0) {
    nb::python_error error;
    return bridge::PyCallFailure{bridge::describe_exception(error.value()), {}};
  }
  std::optional<bridge::PyCallFailure> failure;
  try {
    nb::object result;
    {
      runtime::KeptWorker kept;  // a plain function may do I/O or wait
      result =
          nb::steal(bridge::stopping_at_exit([&] { return PyObject_CallOneArg(callable_.get().ptr(), arg.ptr()); }));
    }
    if (!result.is_valid()) throw nb::python_error();
    if (bridge::is_pending_answer(result)) pending = bridge::PyRef::steal(std::move(result));
    else accept(result);
  } catch (nb::python_error& error) {
    failure = bridge::PyCallFailure{bridge::describe_exception(error.value()),
                                    std::make_shared<bridge::PyRef>(error.value())};
  } catch (const std::exception& error) {
    failure = bridge::PyCallFailure{error.what(), {}};
  }
  if (PyContext_Exit(context.ptr()) != 0) PyErr_Clear();
  return failure;
}

void print_failure(const bridge::PyCallFailure& failure) {
  if (!failure.exception || !*failure.exception) return;
  nb::gil_scoped_acquire gil;
  if (!nb::is_alive()) return;
  PyObject* exception = failure.exception->get().ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  Py_INCREF(exception);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
  PyErr_PrintEx(0);
}

}  // namespace travik::python::pipeline
