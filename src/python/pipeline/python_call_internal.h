#pragma once
// PythonCallable: a user callable (stage condition, input mapper, persistence callback) that the pipeline
// engine calls from its runtime tasks with one argument made for the call. A plain callable's answer is read
// at once; a coroutine from an `async def` one runs on the loop the pipeline was started from, and its value is
// read there once it has ended.

#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/function_ref.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/item_callback.h"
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
  // exception, its coroutine's and convert's are a failed call. Cancelling the task cancels the coroutine.
  template <class T, class MakeArg, class Convert>
  asio::awaitable<std::expected<T, bridge::PyCallFailure>> call(MakeArg make_arg, Convert convert) const {
    auto value = std::make_shared<std::optional<T>>();
    auto accept = [&](nb::handle result) { value->emplace(convert(result)); };
    bridge::PyRef pending;
    std::optional<bridge::PyCallFailure> failure = call_now(make_arg, accept, pending);
    if (failure) co_return std::unexpected(std::move(*failure));
    if (pending) {
      std::move_only_function<void(nb::handle)> read =
          [value, convert = std::move(convert)](nb::handle result) mutable { value->emplace(convert(result)); };
      bridge::CallerLoop caller = caller_;
      auto awaited = co_await bridge::await_answer(std::move(caller), std::move(pending), std::move(read));
      if (!awaited) co_return std::unexpected(std::move(awaited.error()));
    }
    co_return std::move(**value);
  }

 private:
  // The plain call; a coroutine it answers is left in `pending`, for the caller to await.
  std::optional<bridge::PyCallFailure> call_now(FunctionRef<nb::object()> make_arg,
                                                FunctionRef<void(nb::handle)> accept, bridge::PyRef& pending) const;

  bridge::PyRef callable_;
  bridge::CallerLoop caller_;
};

// Prints a failed call's exception with its traceback to the interpreter's standard error, as an uncaught
// exception would be. Takes the lock.
void print_failure(const bridge::PyCallFailure& failure);

}  // namespace travik::python::pipeline
