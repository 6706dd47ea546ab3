#pragma once
// Calls on one peer client run one at a time, in the order they were made. A call takes its place
// (a ticket) synchronously where the call is made, before its task is spawned: tasks reach the
// runtime's workers in any order, so a lock taken inside the task would let a later call overtake an
// earlier one. A call that is cancelled or dropped, waiting or running, gives up its place, and the next
// one in line goes ahead.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/runtime/park.h"

namespace travik::peer {

class CallOrder {
 public:
  class Turn;

  // Takes the next place in line. Call on the thread that makes the call, in call order.
  Turn take(const std::shared_ptr<CallOrder>& self);

 private:
  asio::awaitable<void> wait(std::uint64_t ticket);
  void finish(std::uint64_t ticket);

  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> finished_;                             // out of turn: cancelled before their turn
  std::map<std::uint64_t, runtime::detail::ParkedPtr> waiting_;  // parked until their turn
};

// One place in line: `co_await turn.wait()` resumes when every earlier call has finished; the place is
// given up when the Turn is destroyed.
class CallOrder::Turn {
 public:
  Turn(std::shared_ptr<CallOrder> order, std::uint64_t ticket) : order_(std::move(order)), ticket_(ticket) {}
  Turn(Turn&& other) noexcept : order_(std::move(other.order_)), ticket_(other.ticket_) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (order_) order_->finish(ticket_);
  }

  asio::awaitable<void> wait() { return order_->wait(ticket_); }

 private:
  std::shared_ptr<CallOrder> order_;
  std::uint64_t ticket_;
};

inline CallOrder::Turn CallOrder::take(const std::shared_ptr<CallOrder>& self) {
  std::lock_guard lock(mutex_);
  return Turn(self, next_++);
}

inline asio::awaitable<void> CallOrder::wait(std::uint64_t ticket) {
  // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a co_await
  // expression.
  auto enqueue = [this, ticket](const runtime::detail::ParkedPtr& parked) {
    std::lock_guard lock(mutex_);
    if (serving_ == ticket) {
      parked->done = true;
      parked->resume({});
      return;
    }
    waiting_[ticket] = parked;
  };
  auto withdraw = [this, ticket](const runtime::detail::ParkedPtr& parked) {
    std::lock_guard lock(mutex_);
    if (parked->done) return false;
    parked->done = true;
    waiting_.erase(ticket);
    return true;
  };
  co_await runtime::detail::park(enqueue, withdraw);
}

inline void CallOrder::finish(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  finished_.insert(ticket);
  while (finished_.erase(serving_) != 0) ++serving_;
  auto next = waiting_.find(serving_);
  if (next == waiting_.end()) return;
  auto parked = std::move(next->second);
  waiting_.erase(next);
  if (parked->done) return;
  parked->done = true;
  parked->resume({});
}

// A client with its call order, shared by the caller's handle and by each call in flight (so a call keeps
// the client alive on its own).
template <class ClientPtr>
struct ClientSlot {
  explicit ClientSlot(ClientPtr client) : client(std::move(client)) {}
  ClientPtr client;
  std::shared_ptr<CallOrder> order = std::make_shared<CallOrder>();
};

namespace detail {
template <class Slot, class Method, class Argument>
auto call_in_turn(std::shared_ptr<Slot> slot, CallOrder::Turn turn, Method method,
                  Argument argument) -> decltype(((*slot->client).*method)(std::move(argument))) {
  co_await turn.wait();
  co_return co_await ((*slot->client).*method)(std::move(argument));
}
}  // namespace detail

// `(client->*method)(argument)` in the call's turn, taken now (call it where the call is made, in order).
template <class Slot, class Method, class Argument>
auto locked_call(std::shared_ptr<Slot> slot, Method method, Argument argument) {
  auto turn = slot->order->take(slot->order);
  return detail::call_in_turn(std::move(slot), std::move(turn), method, std::move(argument));
}

}  // namespace travik::peer
