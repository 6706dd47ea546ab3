#pragma once
// AsyncSemaphore: a counting semaphore for runtime tasks, served first come, first served. The agent
// loop bounds the tool executions of one iteration with it and the batch driver bounds its model calls.
//
// Thread-safe: acquire and permit release may happen on any thread. A permit is a move-only guard that
// gives its slot back when destroyed, so a task dropped while it holds one (or while the permit is on its
// way to it) never loses the slot.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace travik::runtime {

namespace detail {
struct SemaphoreState;
}

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    bool held() const noexcept { return state_ != nullptr; }

   private:
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::uint64_t permits);

  // Waits for one permit; waiters are served in the order they started waiting. Cancelling the waiting
  // task takes it out of the queue, and the wait ends with asio's operation_aborted (thrown).
  asio::awaitable<Permit> acquire();

  std::uint64_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace travik::runtime
