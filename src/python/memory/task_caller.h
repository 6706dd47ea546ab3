#pragma once
// The asyncio loop of the Python call that started a native memory task. A Python-defined backend runs
// its coroutines on that loop, even with several loops on several threads: the Memory methods wrap their
// task in with_caller, and the backend adapter finds the loop again by the task's executor (each spawned
// task has its own strand, shared by everything the task awaits).

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "python/bridge/async_bridge.h"

namespace travik::python::memory {

// Registers `caller` for the executor of the running task while it lives.
class CallerRegistration {
 public:
  CallerRegistration(asio::any_io_executor executor, bridge::CallerLoop caller);
  ~CallerRegistration();
  CallerRegistration(const CallerRegistration&) = delete;
  CallerRegistration& operator=(const CallerRegistration&) = delete;

 private:
  asio::any_io_executor executor_;
};

// The caller registered for `executor`, if any. No interpreter lock needed.
std::optional<bridge::CallerLoop> caller_of(const asio::any_io_executor& executor);

template <class T>
asio::awaitable<T> with_caller(bridge::CallerLoop caller, asio::awaitable<T> task) {
  CallerRegistration registration(co_await asio::this_coro::executor, std::move(caller));
  co_return co_await std::move(task);
}

}  // namespace travik::python::memory
