// Running a helper's Python source.
#include "python/bridge/python_source.h"

namespace nb = nanobind;

namespace travik::python::bridge {

// Compiles the text as a module body and evaluates it in the caller's dict, throwing
// nb::python_error as soon as a step fails.
nb::dict run_python_source(const char* source, const char* filename, nb::dict ns) {
  nb::object code = nb::steal(Py_CompileString(source, filename, Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  if (PyDict_GetItemString(ns.ptr(), "__builtins__") == nullptr) {
    if (PyDict_SetItemString(ns.ptr(), "__builtins__", PyEval_GetBuiltins()) != 0) throw nb::python_error();
  }
  // Functions the source defines keep this dict as their globals, so they can call one another
  // later.
  nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  return ns;
}

}  // namespace travik::python::bridge
