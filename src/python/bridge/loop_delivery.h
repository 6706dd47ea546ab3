#pragma once
// Batched hand-over to an asyncio loop's thread, for native code that feeds Python many small results (stream
// chunks, host-call answers): jobs posted from any thread run on the loop thread in order, and a burst of them
// costs the loop one wake-up (the loop's eventfd reader, or call_soon_threadsafe where the loop has none).

#include "python/bridge/async_bridge.h"

#include <functional>

namespace travik::python::bridge {

// Any thread, without the interpreter lock: runs `job` on the thread of `caller`'s loop with the lock held,
// after the jobs posted before it. A job must not throw. Jobs still queued when the loop is gone are dropped
// unrun.
void post_to_loop(const CallerLoop& caller, std::move_only_function<void()> job);

// Whether this thread runs handlers of `caller`'s loop now (the loop's thread, lock held), so a job posted for
// that loop comes back to this thread. Reads thread-local state only.
bool delivers_here(const CallerLoop& caller) noexcept;

// Lock held: true when `caller`'s loop is running on this thread, read from the loop's own thread id (no
// system call, unlike asyncio's running-loop look-up). False when unsure (a loop class without that id, or a
// process forked from the one that made the loop): callers then take the running-loop look-up.
bool runs_on_this_thread(const CallerLoop& caller);
// As runs_on_this_thread, for a loop object.
bool loop_runs_on_this_thread(nb::handle loop);

// Lock held, on the loop's thread: a new pending future of `caller`'s loop.
nb::object new_future(const CallerLoop& caller);

// Lock held: hands `value` (or raises `exception`) into `future` unless it is already done (cancelled). A
// failure of the future itself is reported as unraisable.
void settle_future(nb::handle future, nb::handle value);
void fail_future(nb::handle future, nb::handle exception);

}  // namespace travik::python::bridge
