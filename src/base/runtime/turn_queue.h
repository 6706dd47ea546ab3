#pragma once
// TurnQueue: one turn at a time, in the order the tickets were taken. A caller takes its ticket when the call is
// made, on its own thread and before any hand-off to the runtime, so calls made one after another get their turns
// in that order however their tasks are then scheduled. A ticket dropped unused, or a wait cancelled, leaves the
// queue, and the next ticket's turn comes.
//
// Thread-safe: tickets may be taken, waited on and dropped, and turns ended, on any thread.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace travik::runtime {

namespace detail {
struct TurnQueueState;
}

class TurnQueue {
 public:
  // A place in the queue, move-only; dropped unused, it leaves the queue.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    bool held() const noexcept { return state_ != nullptr; }

   private:
    friend class TurnQueue;
    Ticket(std::shared_ptr<detail::TurnQueueState> state, std::uint64_t number) noexcept
        : state_(std::move(state)), number_(number) {}
    std::shared_ptr<detail::TurnQueueState> state_;
    std::uint64_t number_ = 0;
  };

  // The turn, move-only; dropping it lets the next ticket's turn come.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<detail::TurnQueueState> state) noexcept : state_(std::move(state)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    bool held() const noexcept { return state_ != nullptr; }

   private:
    std::shared_ptr<detail::TurnQueueState> state_;
  };

  TurnQueue();

  Ticket take() const;

  // Waits until every ticket taken before this one has had its turn or left; the turn is held until the Turn is
  // dropped. Cancelling the waiting task takes the ticket out of the queue, and the wait ends with asio's
  // operation_aborted (thrown). A ticket not held (default-made, moved from) waits for nothing: its Turn is empty.
  static asio::awaitable<Turn> wait(Ticket ticket);

 private:
  std::shared_ptr<detail::TurnQueueState> state_;
};

}  // namespace travik::runtime
