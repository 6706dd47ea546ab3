#pragma once
// to_python_awaitable for tasks that take their first step on the caller's thread, or run on the caller's loop, and
// for tasks made where they first run.

#include "python/bridge/async_bridge.h"
#include "python/bridge/loop_executor.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace travik::python::bridge {

namespace detail {
// A task of to_python_awaitable_made: the function that makes it and, once it ends, its value.
template <class Make, class T>
struct MadeTask {
  std::optional<Make> make;
  std::optional<T> value;
};

// What `make` holds (a call's model) goes as the task ends, on the thread it ends on, as it would with the task's
// own frame: never later on the caller's thread, where a model's last owner may be let go with the lock held.
template <class Made>
asio::awaitable<void> run_made(Made& made) {
  try {
    made.value.emplace(co_await (*made.make)());
  } catch (...) {
    made.make.reset();
    throw;
  }
  made.make.reset();
}

// What the runtime is handed: a frame that holds one pointer. The task's own frames are made when it first runs.
template <class Made>
asio::awaitable<void> start_made(Made* made) {
  co_await run_made(*made);
}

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
  return to_python_awaitable_from(FirstStepOn::kCaller, CallerLoop::current(), std::move(task), std::move(convert));
}

// Lock held, inside a running loop. to_python_awaitable whose task runs on the loop's own thread (a
// LoopExecutor), for work that is mostly calls into Python coroutines of that loop (a Python middleware
// layer): its steps and the coroutines take turns on one thread, with no hand-off to a worker and back.
// Where the loop cannot take native handlers (no add_reader), as to_python_awaitable.
template <class T, class Convert>
  requires(!std::is_void_v<T>)
nb::object to_python_awaitable_on_loop(asio::awaitable<T> task, Convert convert) {
  return to_python_awaitable_from(FirstStepOn::kLoop, CallerLoop::current(), std::move(task), std::move(convert));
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

// Lock held, inside a running loop. A to_python_awaitable form (`where`) for the task `make()` returns, with `make`
// called where the task first runs. The task's frames are then made on the thread that frees them, and `make` and the
// task's value are kept in one block made and freed on this thread: a loop making many calls that end on workers
// neither takes memory from their allocators nor leaves them its own, but for what `make` hands over. `under` as
// for to_python_awaitable_from.
template <class Make, class Convert>
nb::object to_python_awaitable_made(FirstStepOn where, Make make, Convert convert,
                                    std::shared_ptr<diag::SpanRecord> under = nullptr) {
  using T = typename std::invoke_result_t<Make&>::value_type;
  using Made = detail::MadeTask<Make, T>;
  auto made = std::make_unique<Made>(Made{std::optional<Make>(std::move(make)), std::nullopt});
  asio::awaitable<void> task = detail::start_made(made.get());
  return detail::spawn_into_future_from(
      where, CallerLoop::current(), std::move(task),
      [made = std::move(made), convert = std::move(convert)]() mutable -> nb::object {
        return nb::object(convert(std::move(*made->value)));
      },
      std::move(under));
}

}  // namespace travik::python::bridge
