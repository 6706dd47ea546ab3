// The bookkeeping behind TaskGroup: which tasks are running, whether the group is cancelled, who waits.
#include "base/runtime/task_group.h"
#include "base/runtime/spawn_here.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>

#include <atomic>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace travik::runtime {
namespace detail {

struct GroupState {
  std::mutex mutex;
  std::uint64_t next_task_id = 0;
  // A task is entered before it is spawned and its handle attached after, so it may end in between.
  std::unordered_map<std::uint64_t, TaskHandle> running;
  bool cancelled = false;
  std::vector<std::move_only_function<void()>> waiters;  // each resumes one waiting task

  void cancel() {
    std::vector<TaskHandle> handles;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      handles.reserve(running.size());
      for (const auto& [task_id, handle] : running) handles.push_back(handle);
    }
    for (const auto& handle : handles) handle.cancel();  // an empty handle (not attached yet) does nothing
  }
};

std::uint64_t group_enter(GroupState& state) {
  std::lock_guard lock(state.mutex);
  const auto task_id = state.next_task_id++;
  state.running.emplace(task_id, TaskHandle());
  return task_id;
}

void group_attach(GroupState& state, std::uint64_t task_id, TaskHandle handle) {
  {
    std::lock_guard lock(state.mutex);
    auto entry = state.running.find(task_id);
    if (entry == state.running.end()) return;  // already ended
    entry->second = handle;
    if (!state.cancelled) return;
  }
  // A cancel that came between enter and attach found no handle to cancel.
  handle.cancel();
}

void group_leave(GroupState& state, std::uint64_t task_id) {
  std::vector<std::move_only_function<void()>> to_wake;
  {
    std::lock_guard lock(state.mutex);
    state.running.erase(task_id);
    if (!state.running.empty()) return;
    to_wake.swap(state.waiters);
  }
  for (auto& wake : to_wake) wake();
}

}  // namespace detail
namespace {

// Resumes the waiting task on its own executor once the group is idle. The pending wait holds work on
// that executor, so an io_context that runs only the waiter does not return early.
template <class Handler>
void add_waiter(const std::shared_ptr<detail::GroupState>& state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak_state = std::weak_ptr(state)](asio::cancellation_type) {
      if (auto group = weak_state.lock()) group->cancel();
    });
  }
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto wake = [handler = std::move(handler), work = std::move(work), slot]() mutable {
    asio::post(work, [handler = std::move(handler), slot]() mutable {
      // Cleared on the waiter's executor, where the slot is also emitted.
      if (slot.is_connected()) slot.clear();
      std::move(handler)();
    });
  };
  {
    std::lock_guard lock(state->mutex);
    if (!state->running.empty()) {
      state->waiters.emplace_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<detail::GroupState>()) {}

TaskGroup::~TaskGroup() { state_->cancel(); }

bool TaskGroup::spawn_here(const Executor& serial, asio::awaitable<void> task) {
  // Whether the task has ended, and whether it was counted in the group; both sides may finish first.
  struct Entry {
    std::atomic<int> phase{0};  // 0 started, 1 ended, 2 counted
    std::uint64_t task_id = 0;
  };
  auto entry = std::make_shared<Entry>();
  auto started = detail::spawn_here_erased(serial, std::move(task), [state = state_, entry](std::exception_ptr) {
    if (entry->phase.exchange(1, std::memory_order_acq_rel) == 2) detail::group_leave(*state, entry->task_id);
  });
  if (started.ended) return true;
  entry->task_id = detail::group_enter(*state_);
  if (entry->phase.exchange(2, std::memory_order_acq_rel) == 1) {
    detail::group_leave(*state_, entry->task_id);
    return false;
  }
  detail::group_attach(*state_, entry->task_id, std::move(started.handle));
  return false;
}

void TaskGroup::spawn_posted(asio::awaitable<void> task) {
  const auto task_id = detail::group_enter(*state_);
  auto handle = detail::spawn_posted_erased(
      std::move(task), [state = state_, task_id](std::exception_ptr) { detail::group_leave(*state, task_id); });
  detail::group_attach(*state_, task_id, std::move(handle));
}

void TaskGroup::cancel() { state_->cancel(); }

asio::awaitable<void> TaskGroup::wait() {
  auto state = state_;  // the coroutine may outlive `this`
  {
    std::lock_guard lock(state->mutex);
    if (state->running.empty()) co_return;
  }
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&state](auto handler) { add_waiter(state, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

}  // namespace travik::runtime
