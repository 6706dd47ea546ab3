#pragma once
// A group of runtime tasks with one owner, who can cancel them all and wait until every one has ended
// (the workflow engine runs the steps of a run in one group).
//
// Threads: spawn, cancel and wait may be called from any thread, and a task may spawn into its own group.
// Tasks run on the worker pool as runtime::spawn runs them. A cancel lands as TaskHandle::cancel does: at
// each task's current wait, or at its first wait for a task not started yet. Once cancelled, the group also
// cancels every task spawned into it later. Destroying the group cancels its tasks without waiting for
// them; their done callbacks still run.

#include "base/runtime/runtime.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace travik::runtime {

namespace detail {
struct GroupState;
std::uint64_t group_enter(GroupState& state);
void group_attach(GroupState& state, std::uint64_t task_id, TaskHandle handle);
void group_leave(GroupState& state, std::uint64_t task_id);
}  // namespace detail

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on the worker pool as a member of the group. `done(Outcome<T>)` is called once, on a
  // worker thread, when the task ends and before the group counts it as ended; it must not throw.
  template <class T, class Done>
  void spawn(asio::awaitable<T> task, Done done) {
    const auto task_id = detail::group_enter(*state_);
    auto handle =
        runtime::spawn(std::move(task), [state = state_, task_id, done = std::move(done)](Outcome<T> outcome) mutable {
          done(std::move(outcome));
          detail::group_leave(*state, task_id);
        });
    detail::group_attach(*state_, task_id, std::move(handle));
  }

  // The same on `serial` (see runtime::spawn_on).
  template <class T, class Done>
  void spawn_on(const Executor& serial, asio::awaitable<T> task, Done done) {
    const auto task_id = detail::group_enter(*state_);
    auto handle = runtime::spawn_on(serial, std::move(task),
                                    [state = state_, task_id, done = std::move(done)](Outcome<T> outcome) mutable {
                                      done(std::move(outcome));
                                      detail::group_leave(*state, task_id);
                                    });
    detail::group_attach(*state_, task_id, std::move(handle));
  }

  // Starts `task` at once on `serial`, the serial executor the caller is running on now (see
  // detail::spawn_here_erased); a task that waits goes on on a strand of its own on the workers, as a member
  // of the group. A task that ends at once never enters the group. True when it ended at once. The task's
  // outcome is dropped: it reports through what it captured.
  bool spawn_here(const Executor& serial, asio::awaitable<void> task);

  // spawn with the outcome dropped, queued for another worker instead of started inline on this one.
  void spawn_posted(asio::awaitable<void> task);

  // Cancels every task of the group, now and later. Thread-safe; a second cancel has no further effect.
  void cancel();

  // Completes once no task of the group is running (at once when none is). Call it from a task on a
  // strand (every runtime task is one). Cancelling the waiting task cancels the group, and the wait
  // still lasts until the last task has ended, so no task outlives the wait.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::GroupState> state_;
};

}  // namespace travik::runtime
