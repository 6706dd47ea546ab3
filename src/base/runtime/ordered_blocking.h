#pragma once
// OrderedBlocking: blocking sections that run one at a time, in the order they were asked for. run_blocking
// hands each section to whichever blocking thread is free, so two sections asked for in turn may start in
// either order; code whose callers rely on the order (calls into an interpreter that begin in request
// order) queues its sections here instead.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    using R = std::invoke_result_t<F&>;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
    // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto initiation = [&](auto handler) {
      post(queue_, [handler = std::move(handler), &fn, &result, &error]() mutable {
        try {
          if constexpr (std::is_void_v<R>) fn();
          else result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto task_executor = asio::get_associated_executor(handler);
        asio::post(task_executor, std::move(handler));
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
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
