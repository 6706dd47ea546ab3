#pragma once
// Coroutines started at once on their loop's thread: a native task that runs there (a LoopExecutor task)
// runs a coroutine's first step itself, inside a real asyncio task that is current for that step, and
// takes a result that is ready at once without waiting for a turn of the loop. The task continues the
// coroutine only when that first step suspends.

#include "python/bridge/async_bridge.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace travik::python::bridge {

// Lock held. Whether a coroutine may be started at once here: this thread runs `caller`'s loop handlers
// now, outside any Python call.
bool can_start_now(const CallerLoop& caller) noexcept;

struct StartedNow {
  enum class Kind { Returned, Raised, Cancelled, Suspended } kind;
  // Returned: the result. Raised: the exception. Suspended: the task that continues the coroutine.
  nb::object value;
};

// Lock held, where can_start_now holds. Runs the first step of `coroutine` in a fresh copy of the caller's
// contextvars context, with `variable` set to `value` in it when `variable` is given (and the span context
// variable to `span` when that is given and not None), and with a new task of the loop current; that task
// continues the coroutine in the same context if the step suspends. Raises when the task cannot be made (a
// closed loop); the coroutine is closed then.
StartedNow start_now(const CallerLoop& caller, nb::handle coroutine, nb::handle variable, nb::handle value,
                     nb::handle span = nb::handle());

namespace detail {
asio::awaitable<std::optional<std::string>> await_loop_task_erased(CallerLoop caller, PyRef task,
                                                                   std::move_only_function<void(nb::handle)> accept);
}  // namespace detail

// From a task on `caller`'s loop thread: waits for `task` (from start_now) to end. `convert(nb::handle) -> T`
// runs on the loop thread with its result; errors come back as run_coroutine_on_loop gives them. Cancelling
// the waiting task cancels `task`.
template <class T, class Convert>
asio::awaitable<std::expected<T, std::string>> await_loop_task(CallerLoop caller, PyRef task, Convert convert) {
  auto slot = std::make_shared<std::optional<T>>();
  std::move_only_function<void(nb::handle)> accept = [slot, convert = std::move(convert)](nb::handle result) mutable {
    slot->emplace(convert(result));
  };
  auto error = co_await detail::await_loop_task_erased(std::move(caller), std::move(task), std::move(accept));
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::move(**slot);
}

}  // namespace travik::python::bridge
