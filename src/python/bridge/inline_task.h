#pragma once
// An asyncio task of the running loop that drives a Python coroutine in place: no native task, no thread
// hand-off, no trip back to the loop. For a call made on the loop's own thread whose whole work is awaiting one
// Python coroutine and converting its value (a typed call served by a Python host), this replaces the round of
// worker, blocking section, loop and worker again with a single task step.
//
// The task's first step runs `start()`, which returns the coroutine (or raises: the task fails with that
// exception). The coroutine then runs inside this task: what it awaits, the task awaits. Its return value goes
// through `finish(value)`, whose result (or raised exception) is the task's. An exception the coroutine raises
// goes to `fail(exception)`, which raises the exception the task fails with. Cancelling the task cancels the
// coroutine; a task cancelled before its first step never calls `start`.

#include <nanobind/nanobind.h>

#include <functional>

namespace travik::python::bridge {

struct InlineSteps {
  const char* name = "inline task";  // what the task's repr shows for its coroutine (a literal)
  std::move_only_function<nanobind::object()> start;
  std::move_only_function<nanobind::object(nanobind::handle value)> finish;
  std::move_only_function<void(nanobind::handle exception)> fail;  // must raise (nb::python_error)
};

// Lock held, on the thread running `loop`. The new task (an asyncio future of `loop`). Raises what
// `loop.create_task` raises.
nanobind::object spawn_inline_task(nanobind::handle loop, InlineSteps steps);

// Lock held. The loop running on this thread, or None.
nanobind::object running_loop_or_none();

}  // namespace travik::python::bridge
