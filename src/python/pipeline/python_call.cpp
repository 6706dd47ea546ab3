// Calls from the pipeline engine into the user's Python callbacks.
#include "python/bridge/exception_text.h"
#include "python/pipeline/python_call_internal.h"

namespace travik::python::pipeline {

namespace {

bridge::PyCallFailure failure_of(const nb::python_error& error) {
  return {bridge::exception_text(error), std::make_shared<bridge::PyRef>(error.value())};
}

}  // namespace

std::expected<std::pair<bridge::PyRef, bridge::PyRef>, bridge::PyCallFailure> PythonCallable::prepare(
    std::move_only_function<nb::object()> make_arg) const {
  nb::gil_scoped_acquire gil;
  if (!nb::is_alive()) return std::unexpected(bridge::PyCallFailure{"the Python interpreter is shutting down", {}});
  try {
    nb::object arg = make_arg();
    nb::object args = nb::steal(PyTuple_Pack(1, arg.ptr()));
    if (!args.is_valid()) throw nb::python_error();
    return std::pair{bridge::PyRef(callable_.get()), bridge::PyRef::steal(std::move(args))};
  } catch (nb::python_error& error) {
    return std::unexpected(failure_of(error));
  }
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
