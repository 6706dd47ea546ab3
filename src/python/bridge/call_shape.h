#pragma once
// The parameters of a function as its text signature declares them, to word a failed call the way the
// interpreter's own argument parser does. nanobind answers every call that binds to no overload with one
// text ("f(): incompatible function arguments. ..."); when the cause is a missing, surplus, unknown or
// repeated argument, `explain_call` replaces it with the parser's text:
//   "ChatMessage.user() missing 1 required positional argument: 'content'"
//   "Workflow.run() takes 0 positional arguments but 1 was given"
//   "step() got an unexpected keyword argument 'accept'"
//   "f() got multiple values for argument 'a'"
// A call whose arguments bind but whose values do not convert keeps nanobind's text. Only the failure path
// runs any of this.

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace travik::python::bridge {

struct CallShape {
  struct Parameter {
    std::string name;
    bool has_default = false;
    bool keyword_only = false;
    bool positional_only = false;
  };
  std::string display_name;           // "ChatMessage.user()", "step()"
  std::vector<Parameter> parameters;  // the receiver excluded
  bool var_positional = false;
  bool var_keyword = false;
  bool skips_receiver = false;  // the call's first argument is the receiver
};

// Reads "(a, b=1, *, c, **kw)"; `skip_first` drops the receiver ("$self" or "self").
CallShape parse_call_shape(std::string display_name, std::string_view parameter_list, bool skip_first);

// Called with the error of a failed call set: when it is nanobind's overload failure and the arguments do
// not bind to `shape`, replaces it with the parser's TypeError. Leaves any other error as it is.
void explain_call(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace travik::python::bridge
