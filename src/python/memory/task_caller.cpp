// The registry behind with_caller: a short list of (executor, caller) pairs, one per running Memory task.
#include "python/memory/task_caller.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace travik::python::memory {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<asio::any_io_executor, bridge::CallerLoop>> entries;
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
