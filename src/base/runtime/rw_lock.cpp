// The fair read-write lock: grants pass down the queue in order when the lock frees.
#include "base/runtime/rw_lock.h"

#include <algorithm>

namespace travik::runtime {

void RwLock::State::wake_locked() {
  while (!waiters.empty()) {
    auto& front = waiters.front();
    if (front.parked->done) {
      waiters.pop_front();
      continue;
    }
    if (front.write) {
      if (writer || readers > 0) return;
      writer = true;
    } else {
      if (writer) return;
      ++readers;
    }
    front.parked->done = true;
    front.parked->resume({});
    const bool was_write = front.write;
    waiters.pop_front();
    if (was_write) return;
  }
}

RwLock::Guard::~Guard() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (write_) state_->writer = false;
  else --state_->readers;
  state_->wake_locked();
}

asio::awaitable<RwLock::Guard> RwLock::read() { return acquire(false); }
asio::awaitable<RwLock::Guard> RwLock::write() { return acquire(true); }

asio::awaitable<RwLock::Guard> RwLock::acquire(bool write) {
  auto state = state_;
  auto grant_now = [&state, write] {
    if (!state->waiters.empty() || state->writer) return false;
    if (write) {
      if (state->readers > 0) return false;
      state->writer = true;
    } else {
      ++state->readers;
    }
    return true;
  };
  {
    std::lock_guard lock(state->mutex);
    if (grant_now()) co_return Guard(state, write);
  }
  // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  auto enqueue = [&](const detail::ParkedPtr& parked) {
    std::lock_guard lock(state->mutex);
    if (grant_now()) {
      parked->done = true;
      parked->resume({});
      return;
    }
    state->waiters.push_back(Waiter{parked, write});
  };
  auto withdraw = [state](const detail::ParkedPtr& parked) {
    std::lock_guard lock(state->mutex);
    if (parked->done) return false;
    parked->done = true;
    // A withdrawn writer at the front may have held back readers behind it.
    state->wake_locked();
    return true;
  };
  co_await detail::park(enqueue, withdraw);
  co_return Guard(state, write);
}

}  // namespace travik::runtime
