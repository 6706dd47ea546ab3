// The waiting queue behind AsyncSemaphore.
#include "base/runtime/async_semaphore.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace travik::runtime {
namespace detail {

struct SemaphoreState {
  struct Waiter {
    std::uint64_t id = 0;
    // Resumes the waiting task: with a permit, or without one (cancelled).
    std::move_only_function<void(AsyncSemaphore::Permit)> wake;
  };

  mutable std::mutex mutex;
  std::uint64_t available = 0;
  std::uint64_t next_waiter_id = 0;
  std::deque<Waiter> waiters;
};

namespace {

// A released slot goes straight to the oldest waiter, so a newcomer cannot overtake the queue.
void release(const std::shared_ptr<SemaphoreState>& state) {
  std::move_only_function<void(AsyncSemaphore::Permit)> wake;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      ++state->available;
      return;
    }
    wake = std::move(state->waiters.front().wake);
    state->waiters.pop_front();
  }
  wake(AsyncSemaphore::Permit(state));
}

}  // namespace
}  // namespace detail

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (state_) detail::release(std::exchange(state_, nullptr));
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() {
  if (state_) detail::release(state_);
}

AsyncSemaphore::AsyncSemaphore(std::uint64_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

namespace {

template <class Handler>
void enqueue(const std::shared_ptr<detail::SemaphoreState>& state, AsyncSemaphore::Permit& granted, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  // The permit travels with the posted completion: if that is destroyed unrun, the permit goes back.
  auto wake = [handler = std::move(handler), work = std::move(work), slot,
               &granted](AsyncSemaphore::Permit permit) mutable {
    auto executor = work;
    asio::post(executor, [handler = std::move(handler), work = std::move(work), slot, &granted,
                          permit = std::move(permit)]() mutable {
      if (slot.is_connected()) slot.clear();
      const bool ok = permit.held();
      granted = std::move(permit);
      std::move(handler)(ok ? std::error_code() : std::error_code(asio::error::operation_aborted));
    });
  };
  std::unique_lock lock(state->mutex);
  if (state->waiters.empty() && state->available > 0) {  // a slot came free since the first look
    --state->available;
    lock.unlock();
    wake(AsyncSemaphore::Permit(state));
    return;
  }
  const std::uint64_t waiter_id = state->next_waiter_id++;
  // Cancellation is emitted on the waiter's executor, as is the initiation, so the slot handler cannot
  // run before the waiter is queued.
  if (slot.is_connected()) {
    slot.assign([weak_state = std::weak_ptr(state), waiter_id](asio::cancellation_type) {
      auto locked = weak_state.lock();
      if (!locked) return;
      std::move_only_function<void(AsyncSemaphore::Permit)> cancelled;
      {
        std::lock_guard guard(locked->mutex);
        for (auto it = locked->waiters.begin(); it != locked->waiters.end(); ++it) {
          if (it->id != waiter_id) continue;
          cancelled = std::move(it->wake);
          locked->waiters.erase(it);
          break;
        }
      }
      if (cancelled) cancelled(AsyncSemaphore::Permit());  // a waiter already woken keeps its permit
    });
  }
  state->waiters.push_back({waiter_id, std::move(wake)});
}

}  // namespace

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto state = state_;  // the wait may outlive this object
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->available > 0) {
      --state->available;
      co_return Permit(state);
    }
  }
  Permit granted;
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&state, &granted](auto handler) { enqueue(state, granted, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation, asio::use_awaitable);
  co_return std::move(granted);
}

}  // namespace travik::runtime
