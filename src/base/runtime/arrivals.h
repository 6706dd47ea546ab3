#pragma once
// Items handed over by many tasks to one waiting task, in the order they arrive (for example, the outcomes
// of branch tasks as each finishes). `push` from any thread never waits; `next` waits for the next item.
// One task awaits `next` at a time; keep the Arrivals alive (a shared_ptr held by the pushers and the
// waiter) while it does.

#include <deque>
#include <mutex>
#include <utility>

#include "base/runtime/park.h"

namespace travik::runtime {

template <class T>
class Arrivals {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (parked_ && !parked_->done) {
      parked_->done = true;
      parked_->resume({});
    }
    parked_.reset();
  }

  asio::awaitable<T> next() {
    // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a co_await
    // expression.
    auto enqueue = [this](const detail::ParkedPtr& parked) {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        parked->done = true;
        parked->resume({});
        return;
      }
      parked_ = parked;
    };
    auto withdraw = [this](const detail::ParkedPtr& parked) {
      std::lock_guard lock(mutex_);
      if (parked->done) return false;
      parked->done = true;
      parked_.reset();
      return true;
    };
    co_await detail::park(enqueue, withdraw);
    std::lock_guard lock(mutex_);
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  detail::ParkedPtr parked_;
};

}  // namespace travik::runtime
