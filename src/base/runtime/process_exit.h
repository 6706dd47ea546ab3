#pragma once
// The runtime's part in the process's exit. The interpreter finalizes and the process then runs its static
// destructors while the runtime's threads would still run tasks (a store's write, a reply being read) against
// objects going away under them. So at exit the runtime ends its work first: each of its threads parks for good
// once its current handler or job returns, and the exit goes on once all have parked, or after a short bound.
// When work still runs past the bound, the process ends before static destructors run, so it never meets a
// destroyed object.

#include <chrono>

namespace travik::runtime {

// True once the process has begun to exit (end_for_exit): the runtime's threads take no more work.
bool exiting() noexcept;

// Ends the runtime's work for the exit: its threads stop taking work and park for good, and this waits up to
// `bound` for those still running a handler or job to finish it. Nothing runs on the runtime after this; a task
// spawned later never starts. Any thread but the runtime's own; once (later calls return at once). True when work
// was still in flight (a task not ended, a blocking job queued or running). Meant for the process's exit: when a
// thread still runs work at the bound, the exit after it ends the process before any static destructor runs.
bool end_for_exit(std::chrono::milliseconds bound);

// True on the thread that began the exit (end_for_exit's caller): the one thread the exit goes on on.
bool exit_began_here() noexcept;

// Blocks the calling thread until the process ends, with its signals blocked: for a thread (not the runtime's)
// whose work the exit has ended and that must touch nothing after, since what it would use may be going away.
// The caller holds no lock another thread may need.
[[noreturn]] void stop_thread_for_exit() noexcept;

namespace detail {
// Counts a runtime thread while it lives, so end_for_exit knows whom to wait for.
class RuntimeThread {
 public:
  RuntimeThread() noexcept;
  ~RuntimeThread();
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;
};

// On a runtime thread that has seen exiting(), between two handlers or jobs: counts it parked and blocks it until
// the process ends. It holds no lock and touches nothing after.
[[noreturn]] void park_for_exit() noexcept;

// The pools' side of end_for_exit (runtime.cpp): stops every shard and wakes every idle blocking thread; true
// when work was in flight.
bool stop_pools_for_exit();
}  // namespace detail

}  // namespace travik::runtime
