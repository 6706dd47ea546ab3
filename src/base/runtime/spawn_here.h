#pragma once
// Task launches for a scheduler that runs one ready task in place and hands the rest to the pool (the
// workflow engine's step dispatch): a start on the caller's own serial executor that moves to a strand of
// its own only if the task waits, and a start that is always queued for another worker.

#include "base/runtime/runtime.h"

namespace travik::runtime::detail {

// Runs `task` at once on `serial`, which the calling thread is running now (a strand's handler). A task
// that ends there costs no strand. One that waits goes on on a strand of its own on the workers; its
// handlers already queued on `serial` run there first, so no two of them ever run at the same time.
// `done` runs as spawn's does. Returns the task's handle and whether it ended before the call returned.
struct HereStart {
  TaskHandle handle;
  bool ended = false;
};
HereStart spawn_here_erased(const Executor& serial, asio::awaitable<void> task,
                            std::move_only_function<void(std::exception_ptr)> done);

// spawn, except that the launch is always queued on the pool (never run inline on a worker), so another
// worker can take it while this one goes on.
TaskHandle spawn_posted_erased(asio::awaitable<void> task, std::move_only_function<void(std::exception_ptr)> done);

}  // namespace travik::runtime::detail
