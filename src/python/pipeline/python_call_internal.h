#pragma once
// PythonCallable: a user callable (stage condition, input mapper, persistence callback) that the pipeline
// engine calls from its runtime tasks with one argument made for the call. The call is plain: what it returns
// is read as it is, so a coroutine from an `async def` callable is taken for its value and never awaited.

#include <nanobind/nanobind.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/function_ref.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"

namespace travik::python::pipeline {

namespace nb = nanobind;

class PythonCallable {
 public:
  // Lock held.
  PythonCallable(nb::handle callable, bridge::CallerLoop caller) : callable_(callable), caller_(std::move(caller)) {}

  // From a runtime task, without the lock; takes it for the call, in a copy of the contextvars context of the
  // loop the pipeline was started from. `make_arg()` builds the one positional argument and
  // `convert(nb::handle) -> T` reads the result (both lock held). A failure to build the argument, the call's
  // exception and convert's are a failed call.
  template <class T, class MakeArg, class Convert>
  std::expected<T, bridge::PyCallFailure> call(MakeArg make_arg, Convert convert) const {
    std::optional<T> value;
    auto accept = [&](nb::handle result) { value.emplace(convert(result)); };
    std::optional<bridge::PyCallFailure> failure = call_now(make_arg, accept);
    if (failure) return std::unexpected(std::move(*failure));
    return std::move(*value);
  }

 private:
  std::optional<bridge::PyCallFailure> call_now(FunctionRef<nb::object()> make_arg,
                                                FunctionRef<void(nb::handle)> accept) const;

  bridge::PyRef callable_;
  bridge::CallerLoop caller_;
};

// Prints a failed call's exception with its traceback to the interpreter's standard error, as an uncaught
// exception would be. Takes the lock.
void print_failure(const bridge::PyCallFailure& failure);

}  // namespace travik::python::pipeline
