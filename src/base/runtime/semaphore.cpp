// The FIFO semaphore: permits pass directly from the releasing task to the first waiter.
#include "base/runtime/semaphore.h"

#include <algorithm>

namespace travik::runtime {

void Semaphore::State::release_one() {
  std::lock_guard lock(mutex);
  while (!waiters.empty()) {
    auto next = std::move(waiters.front());
    waiters.pop_front();
    if (next->done) continue;
    next->done = true;
    next->resume({});
    return;
  }
  ++permits;
}

void Semaphore::Permit::release() {
  if (!owner_) return;
  std::static_pointer_cast<State>(owner_)->release_one();
  owner_.reset();
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      co_return Permit(state);
    }
  }
  // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  auto enqueue = [&state](const detail::ParkedPtr& parked) {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      parked->done = true;
      parked->resume({});
      return;
    }
    state->waiters.push_back(parked);
  };
  auto withdraw = [state](const detail::ParkedPtr& parked) {
    std::lock_guard lock(state->mutex);
    if (parked->done) return false;
    parked->done = true;
    std::erase(state->waiters, parked);
    return true;
  };
  co_await detail::park(enqueue, withdraw);
  co_return Permit(state);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

}  // namespace travik::runtime
