#pragma once
// OrderedBlocking: blocking sections that run one at a time, in the order they were asked for. run_blocking
// hands each section to whichever blocking thread is free, so two sections asked for in turn may start in
// either order; code whose callers rely on the order (calls into an interpreter that begin in request
// order) queues its sections here instead.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/runtime/runtime.h"

namespace travik::runtime {

class OrderedBlocking {
 public:
  OrderedBlocking() : queue_(std::make_shared<Queue>()) {}

  // Runs `fn()` on the blocking pool after every section asked for earlier on this object has ended, and
  // resumes the awaiting task on its own executor with the result (an exception thrown by fn is rethrown
  // in the task). The call is not interrupted by cancellation.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    // Named, not a temporary inside the co_await expression (g++ 12 can destroy such a lambda twice).
    auto submit = [queue = queue_](std::move_only_function<void()> job) { post(queue, std::move(job)); };
    co_return co_await detail::run_submitted(submit, fn);
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> jobs;
    bool draining = false;  // a blocking thread is working through `jobs`
  };
  static void post(const std::shared_ptr<Queue>& queue, std::move_only_function<void()> job);
  std::shared_ptr<Queue> queue_;
};

}  // namespace travik::runtime
