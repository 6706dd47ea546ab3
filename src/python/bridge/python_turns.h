#pragma once
// Python work that runtime threads hand over in turns, for native tasks that call into Python often (a stream
// handing every chunk to a callback). A task queues its job; a thread that finds no other one free to deliver
// takes the interpreter lock and runs queued jobs until none is left, its own and those other threads queue
// meanwhile. So runtime threads seldom wait on one another for the lock: each would otherwise sleep in it and be
// woken by the one before, a pair of system calls and two thread switches per taking. A job that keeps its
// deliverer a while (a callback that sleeps or blocks with the lock let go) does not hold up the jobs behind it:
// another thread delivers those.

#include <asio/awaitable.hpp>

#include <functional>

namespace travik::python::bridge {

// Runtime thread, without the interpreter lock: runs `job` on some runtime thread with the lock held, after the
// jobs queued before it, and resumes once it has run. An exception `job` throws is rethrown here.
asio::awaitable<void> run_in_python_turn(std::move_only_function<void()> job);

}  // namespace travik::python::bridge
