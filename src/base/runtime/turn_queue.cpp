// The queue of tickets behind TurnQueue.
#include "base/runtime/turn_queue.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace travik::runtime {
namespace detail {

struct TurnQueueState {
  using Wake = std::move_only_function<void(TurnQueue::Turn)>;  // resumes a waiter: with the turn, or without

  std::mutex mutex;
  std::uint64_t next_ticket = 0;
  std::set<std::uint64_t> pending;        // tickets taken that have neither had their turn nor left
  std::map<std::uint64_t, Wake> waiting;  // of those, the ones waiting now
  bool busy = false;                      // a turn is held
};

namespace {

// Under the lock: the first pending ticket's turn, when it is free and that ticket waits; the caller wakes it
// once the lock is let go.
TurnQueueState::Wake next_turn(TurnQueueState& state) {
  if (state.busy || state.pending.empty()) return nullptr;
  auto waiter = state.waiting.find(*state.pending.begin());
  if (waiter == state.waiting.end()) return nullptr;  // that call has not come to wait yet: the rest wait for it
  state.busy = true;
  state.pending.erase(state.pending.begin());
  TurnQueueState::Wake wake = std::move(waiter->second);
  state.waiting.erase(waiter);
  return wake;
}

void wake_next(const std::shared_ptr<TurnQueueState>& state, std::unique_lock<std::mutex>& lock) {
  TurnQueueState::Wake wake = next_turn(*state);
  lock.unlock();
  if (wake) wake(TurnQueue::Turn(state));
}

void leave(const std::shared_ptr<TurnQueueState>& state, std::uint64_t ticket) {
  std::unique_lock lock(state->mutex);
  state->pending.erase(ticket);
  wake_next(state, lock);
}

void end_turn(const std::shared_ptr<TurnQueueState>& state) {
  std::unique_lock lock(state->mutex);
  state->busy = false;
  wake_next(state, lock);
}

}  // namespace
}  // namespace detail

TurnQueue::Ticket& TurnQueue::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (state_) detail::leave(std::exchange(state_, nullptr), number_);
    state_ = std::move(other.state_);
    number_ = other.number_;
  }
  return *this;
}

TurnQueue::Ticket::~Ticket() {
  if (state_) detail::leave(state_, number_);
}

TurnQueue::Turn& TurnQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (state_) detail::end_turn(std::exchange(state_, nullptr));
    state_ = std::move(other.state_);
  }
  return *this;
}

TurnQueue::Turn::~Turn() {
  if (state_) detail::end_turn(state_);
}

TurnQueue::TurnQueue() : state_(std::make_shared<detail::TurnQueueState>()) {}

TurnQueue::Ticket TurnQueue::take() const {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t number = state_->next_ticket++;
  state_->pending.insert(number);
  return Ticket(state_, number);
}

namespace {

template <class Handler>
void enqueue(std::shared_ptr<detail::TurnQueueState> state, std::uint64_t ticket, TurnQueue::Turn& granted,
             Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  // The turn travels with the posted completion: if that is destroyed unrun, the turn ends.
  auto wake = [handler = std::move(handler), work = std::move(work), slot, &granted](TurnQueue::Turn turn) mutable {
    auto executor = work;
    asio::post(executor, [handler = std::move(handler), work = std::move(work), slot, &granted,
                          turn = std::move(turn)]() mutable {
      if (slot.is_connected()) slot.clear();
      const bool ok = turn.held();
      granted = std::move(turn);
      std::move(handler)(ok ? std::error_code() : std::error_code(asio::error::operation_aborted));
    });
  };
  std::unique_lock lock(state->mutex);
  // Cancellation is emitted on the waiter's executor, as is the initiation, so the slot handler cannot run before
  // the waiter is queued.
  if (slot.is_connected()) {
    slot.assign([weak_state = std::weak_ptr(state), ticket](asio::cancellation_type) {
      auto locked = weak_state.lock();
      if (!locked) return;
      detail::TurnQueueState::Wake cancelled;
      std::unique_lock guard(locked->mutex);
      if (auto waiter = locked->waiting.find(ticket); waiter != locked->waiting.end()) {
        cancelled = std::move(waiter->second);
        locked->waiting.erase(waiter);
        locked->pending.erase(ticket);
      }
      detail::wake_next(locked, guard);  // a waiter already woken keeps its turn
      if (cancelled) cancelled(TurnQueue::Turn());
    });
  }
  state->waiting.emplace(ticket, std::move(wake));
  detail::wake_next(state, lock);
}

}  // namespace

asio::awaitable<TurnQueue::Turn> TurnQueue::wait(Ticket ticket) {
  if (!ticket.held()) co_return Turn();
  // The queue now answers for the ticket: it leaves through the wait, granted or cancelled.
  std::shared_ptr<detail::TurnQueueState> state = std::move(ticket.state_);
  const std::uint64_t number = ticket.number_;
  Turn granted;
  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&state, number, &granted](auto handler) { enqueue(state, number, granted, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation, asio::use_awaitable);
  co_return std::move(granted);
}

}  // namespace travik::runtime
