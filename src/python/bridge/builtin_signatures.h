#pragma once
// Gives the module's functions and methods the interpreter's own text-signature form. nanobind function
// objects render `__doc__` as "name(args)\n\ntext" and carry no `__text_signature__`, so `inspect.signature`
// fails on them; the pass below puts interpreter builtins in their place, each built from the internal doc
// "name(args)\n--\n\ntext" and forwarding its calls to the nanobind function it replaced.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// Replaces, on the module and on every class found among its attributes:
//   - each module-level nanobind function             -> builtin function, "lookup_pricing(model_id)"
//   - each non-dunder static method                   -> staticmethod of a builtin, "user(content)"
//   - each non-dunder instance method                 -> builtin "add($self, message)" held by a binder
//   - `__init__`, when the class has a text signature -> the same, "__init__($self, <the class's args>)"
//   - `__new__` given as a staticmethod of one           -> staticmethod of a builtin, "__new__(cls, ...)"
// Functions with several overloads, and signature lines that are not "name(args)", stay as they are.
// Properties, `__repr__` and the other dunders are never touched. Run once per process, after every family
// is defined: later imports reuse the classes and the replaced functions.
void install_builtin_signatures(nanobind::module_& m);

}  // namespace travik::python::bridge
