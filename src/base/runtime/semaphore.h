#pragma once
// A counting semaphore for runtime tasks that serves waiters first come, first served (a step's
// concurrency limit). A task cancelled while it waits leaves the queue; a permit is returned when its
// Permit is destroyed.

#include "base/runtime/park.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace travik::runtime {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}
    void release();
    std::shared_ptr<void> owner_;
  };

  // Waits for one permit (FIFO among waiters).
  asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  struct State {
    explicit State(std::size_t permits) : permits(permits) {}
    mutable std::mutex mutex;
    std::size_t permits;
    std::deque<detail::ParkedPtr> waiters;
    void release_one();
  };
  std::shared_ptr<State> state_;
};

}  // namespace travik::runtime
