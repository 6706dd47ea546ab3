#pragma once
// A user's callable that a native task hands items to, one at a time: stream chunks, usage events, agent events,
// pipeline states and snapshots. The task calls it with the lock held, where it calls a plain callable today;
// when the answer is a coroutine (an `async def` callable), the task lets the lock go and awaits it on the
// caller's loop before it hands on the next item:
//
//   PyRef pending;
//   {  // lock held
//     nb::object answer = call(item);
//     if (bridge::is_pending_answer(answer)) pending = bridge::PyRef::steal(std::move(answer));
//   }
//   if (pending) auto ended = co_await bridge::await_answer(caller, std::move(pending));
//
// A plain callable's answer costs one comparison more than before (None is told apart at once).

#include <nanobind/nanobind.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>

#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"

namespace travik::python::bridge {

// Lock held. Whether what a callable answered for an item is a coroutine left to run, as asyncio.iscoroutine
// decides; None and the exact built-in values are told apart without a call. Raises what iscoroutine raises.
bool is_pending_answer(nanobind::handle answer);

// Without the lock, from a runtime task: `coroutine` (an answer is_pending_answer took) run to its end as a task of
// the caller's loop, in a fresh copy of the caller's contextvars context; `accept(value)` is called on the loop
// thread, lock held, with what it returned (an exception `accept` raises is the call's). A raised exception comes
// back with its object kept (PyCallFailure, its text as describe_exception writes it; a loop task that ended
// cancelled leaves the text "CancelledError" and no object). Cancelling the runtime task cancels the loop task; a
// coroutine that never started is closed, so no "never awaited" warning follows.
asio::awaitable<std::expected<void, PyCallFailure>> await_answer(
    CallerLoop caller, PyRef coroutine, std::move_only_function<void(nanobind::handle)> accept);
// The same, what the coroutine returns dropped.
asio::awaitable<std::expected<void, PyCallFailure>> await_answer(CallerLoop caller, PyRef coroutine);

// Lock held, on a thread with no loop to run it on (a blocking caller's): `coroutine` run to its end here, on a
// private loop (asyncio.run). Raises what it raises.
void run_answer_here(nanobind::handle coroutine);

}  // namespace travik::python::bridge
