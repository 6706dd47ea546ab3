// The registry behind with_caller: a short list of (executor, caller) pairs, one per running Memory task.
#include "python/memory/task_caller.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "base/runtime/fork_hold.h"

namespace travik::python::memory {

namespace {

// Every Memory call takes the mutex as it starts and ends, so a fork() waits for the one holding it: a child that
// inherited it held would hang at its first Memory call.
struct Registry final : private runtime::ForkHold::Locks {
  std::mutex mutex;
  std::vector<std::pair<asio::any_io_executor, bridge::CallerLoop>> entries;

  void hold_for_fork() noexcept override { mutex.lock(); }
  void release_after_fork() noexcept override { mutex.unlock(); }
  void renew_in_child() noexcept override { new (&mutex) std::mutex(); }
  runtime::ForkHold fork_hold{*this};  // last: enrolled once every member is made
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed: tasks may end during interpreter shutdown
  return *instance;
}

}  // namespace

CallerRegistration::CallerRegistration(asio::any_io_executor executor, bridge::CallerLoop caller)
    : executor_(executor) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  r.entries.emplace_back(std::move(executor), std::move(caller));
}

CallerRegistration::~CallerRegistration() {
  Registry& r = registry();
  std::optional<bridge::CallerLoop> dropped;  // released after the registry lock
  std::scoped_lock lock(r.mutex);
  // The latest registration of this executor is this one.
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->first == executor_) {
      dropped = std::move(it->second);
      r.entries.erase(std::next(it).base());
      break;
    }
  }
}

std::optional<bridge::CallerLoop> caller_of(const asio::any_io_executor& executor) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->first == executor) return it->second;
  }
  return std::nullopt;
}

}  // namespace travik::python::memory
