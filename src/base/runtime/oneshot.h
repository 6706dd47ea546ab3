#pragma once
// A one-shot channel between runtime tasks: one value, sent at most once. The receiver learns when the
// sender was dropped without sending, and the sender when the receiver has gone.
//
//   auto [tx, rx] = runtime::make_oneshot<int>();
//   tx.send(5);                      // false when the receiver is gone
//   std::optional<int> v = co_await rx.recv();   // nullopt: the sender was dropped unsent

#include "base/runtime/park.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace travik::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  ParkedPtr parked;
  void wake_locked() {
    if (parked && !parked->done) {
      parked->done = true;
      parked->resume({});
    }
    parked.reset();
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; false (value dropped) when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return false;
    state_->value.emplace(std::move(value));
    state_->sender_gone = true;
    state_->wake_locked();
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->wake_locked();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
    // co_await expression.
    auto enqueue = [&](const detail::ParkedPtr& parked) {
      std::lock_guard lock(state->mutex);
      if (state->sender_gone) {
        parked->done = true;
        parked->resume({});
        return;
      }
      state->parked = parked;
    };
    auto withdraw = [state](const detail::ParkedPtr& parked) {
      std::lock_guard lock(state->mutex);
      if (parked->done) return false;
      parked->done = true;
      state->parked.reset();
      return true;
    };
    co_await detail::park(enqueue, withdraw);
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace travik::runtime
