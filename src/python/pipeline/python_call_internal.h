#pragma once
// PythonCallable: a user callable (stage condition, input mapper, persistence callback) that the pipeline
// engine calls from its runtime tasks with one argument made for the call. A coroutine that the callable
// returns is awaited on the loop the pipeline was started from (bridge::call_python), so an `async def`
// callback runs rather than being taken for its return value.

#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"

namespace travik::python::pipeline {

namespace nb = nanobind;

class PythonCallable {
 public:
  // Lock held.
  PythonCallable(nb::handle callable, bridge::CallerLoop caller) : callable_(callable), caller_(std::move(caller)) {}

  // From a runtime task, without the lock. `make_arg()` builds the one positional argument (lock held);
  // `convert(nb::handle)` reads the result (lock held). A failure to build the argument is a failed call.
  template <class T, class MakeArg, class Convert>
  asio::awaitable<std::expected<T, bridge::PyCallFailure>> call(MakeArg make_arg, Convert convert) const {
    auto prepared = prepare(std::move_only_function<nb::object()>(std::move(make_arg)));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return co_await bridge::call_python_raising<T>(caller_, std::move(prepared->first), std::move(prepared->second),
                                                      std::move(convert));
  }

 private:
  // A new reference to the callable and the argument tuple, made under the lock taken here.
  std::expected<std::pair<bridge::PyRef, bridge::PyRef>, bridge::PyCallFailure> prepare(
      std::move_only_function<nb::object()> make_arg) const;

  bridge::PyRef callable_;
  bridge::CallerLoop caller_;
};

// Prints a failed call's exception with its traceback to the interpreter's standard error, as an uncaught
// exception would be (nothing for a cancelled call). Takes the lock.
void print_failure(const bridge::PyCallFailure& failure);

}  // namespace travik::python::pipeline
