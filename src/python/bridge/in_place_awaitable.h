#pragma once
// to_python_awaitable for tasks that take their first step on the caller's thread, or run on the caller's loop.

#include "python/bridge/async_bridge.h"
#include "python/bridge/loop_executor.h"

namespace travik::python::bridge {

namespace detail {
nb::object spawn_into_future_in_place(const CallerLoop& caller, asio::awaitable<void> task,
                                      std::move_only_function<nb::object()> make_result);
nb::object spawn_into_future_on_loop(const CallerLoop& caller, asio::awaitable<void> task,
                                     std::move_only_function<nb::object()> make_result);
nb::object spawn_into_future_on(const CallerLoop& caller, LoopExecutor home, asio::awaitable<void> task,
                                std::move_only_function<nb::object()> make_result);
}  // namespace detail

// Lock held, inside a running loop. to_python_awaitable whose task takes its first step here, on the loop
// thread with the lock let go, before this returns (runtime::spawn_in_place), when the loop waits for at most
// one other native task: a lone call that sends a request and then waits costs no worker wake-up to start.
// Otherwise as to_python_awaitable. Only for tasks whose first step is short.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable_in_place(asio::awaitable<T> task, Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  return detail::spawn_into_future_in_place(
      CallerLoop::current(), runtime::detail::store_into(std::move(task), slot),
      [slot, convert = std::move(convert)]() mutable -> nb::object { return nb::object(convert(std::move(**slot))); });
}

// Lock held, inside a running loop. to_python_awaitable whose task runs on the loop's own thread (a
// LoopExecutor), for work that is mostly calls into Python coroutines of that loop (a Python middleware
// layer): its steps and the coroutines take turns on one thread, with no hand-off to a worker and back.
// Where the loop cannot take native handlers (no add_reader), as to_python_awaitable.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable_on_loop(asio::awaitable<T> task, Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  return detail::spawn_into_future_on_loop(
      CallerLoop::current(), runtime::detail::store_into(std::move(task), slot),
      [slot, convert = std::move(convert)]() mutable -> nb::object { return nb::object(convert(std::move(**slot))); });
}

// to_python_awaitable_on_loop on `home`, a ready queue of `caller`'s loop (home.serves(caller)) that the
// work this task waits for already runs on: the wait resumes in the same loop callback that ends the work,
// not in a later turn of the loop.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable_on(const CallerLoop& caller, LoopExecutor home, asio::awaitable<T> task,
                                  Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  return detail::spawn_into_future_on(
      caller, std::move(home), runtime::detail::store_into(std::move(task), slot),
      [slot, convert = std::move(convert)]() mutable -> nb::object { return nb::object(convert(std::move(**slot))); });
}

}  // namespace travik::python::bridge
