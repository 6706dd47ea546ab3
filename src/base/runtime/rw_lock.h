#pragma once
// A fair read-write lock for runtime tasks: readers share, a writer excludes everyone, and waiters are
// served in the order they asked, so a waiting writer holds back readers that come after it. Guards
// release on destruction. Hold it only for short, non-waiting work.

#include "base/runtime/park.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace travik::runtime {

class RwLock {
  struct State;

 public:
  RwLock() : state_(std::make_shared<State>()) {}

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class RwLock;
    Guard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
    std::shared_ptr<State> state_;
    bool write_ = false;
  };

  asio::awaitable<Guard> read();
  asio::awaitable<Guard> write();

 private:
  struct Waiter {
    detail::ParkedPtr parked;
    bool write;
  };
  struct State {
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<Waiter> waiters;
    void wake_locked();
  };
  asio::awaitable<Guard> acquire(bool write);
  std::shared_ptr<State> state_;
};

}  // namespace travik::runtime
