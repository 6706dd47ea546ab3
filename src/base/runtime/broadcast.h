#pragma once
// A broadcast channel for runtime tasks (a workflow run's event stream): every receiver sees every value
// sent after it subscribed, in order. Sending never waits: the channel keeps the last `capacity` values,
// and a receiver that falls further behind is told how many it missed and goes on with the oldest value
// still kept. The channel closes when the last sender is gone; receivers then drain what is kept.
//
//   auto [sender, first] = runtime::make_broadcast<Item>(256);
//   auto next = co_await receiver.recv();   // value, Lagged{n} or Closed

#include "base/runtime/park.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace travik::runtime {

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<ParkedPtr> parked;

  void wake_all_locked() {
    for (auto& entry : parked) {
      if (entry->done) continue;
      entry->done = true;
      entry->resume({});
    }
    parked.clear();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  using State = detail::BroadcastState<T>;
  explicit BroadcastSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all_locked();
  }

  // Keeps `value` for the receivers; returns false (and drops it) when there are none.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->ring[state_->next_seq % state_->ring.size()] = std::move(value);
    ++state_->next_seq;
    state_->wake_all_locked();
    return true;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using State = detail::BroadcastState<T>;
  using Item = std::variant<T, Lagged, Closed>;

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next_seq;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value without waiting: nullopt when none is kept yet and senders remain.
  std::optional<Item> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  asio::awaitable<Item> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return std::move(*item);
      auto state = state_;
      const auto position = position_;
      // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a
      // co_await expression.
      auto enqueue = [&](const detail::ParkedPtr& parked) {
        std::lock_guard lock(state->mutex);
        if (state->next_seq != position || state->senders == 0) {
          parked->done = true;
          parked->resume({});
          return;
        }
        state->parked.push_back(parked);
      };
      auto withdraw = [state](const detail::ParkedPtr& parked) {
        std::lock_guard lock(state->mutex);
        if (parked->done) return false;
        parked->done = true;
        std::erase(state->parked, parked);
        return true;
      };
      co_await detail::park(enqueue, withdraw);
    }
  }

 private:
  std::optional<Item> take_locked() {
    const auto capacity = static_cast<std::uint64_t>(state_->ring.size());
    if (state_->next_seq > capacity && position_ < state_->next_seq - capacity) {
      const auto oldest = state_->next_seq - capacity;
      const auto missed = oldest - position_;
      position_ = oldest;
      return Item(std::in_place_index<1>, Lagged{missed});
    }
    if (position_ < state_->next_seq) {
      return Item(std::in_place_index<0>, *state_->ring[position_++ % capacity]);
    }
    if (state_->senders == 0) return Item(std::in_place_index<2>);
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  std::uint64_t position_ = 0;
};

// A channel keeping `capacity` values, with its first sender and first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace travik::runtime
