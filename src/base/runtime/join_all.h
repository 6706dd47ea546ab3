#pragma once
// join_all: drives several awaitables together inside the calling task and waits for every one of them.
// The agent loop runs the tool calls of one iteration this way, and the batch driver its requests: a
// batch of any size stays one runtime task, and nothing it starts outlives it.
//
// Each awaitable runs as a child coroutine on the caller's executor (a runtime task's strand, so the
// children interleave and never run in parallel), each with a span context of its own, started in input order. The
// results come back in input order, whatever order they finish in. Cancelling the caller cancels every child and still
// waits until all have ended; the caller then sees the children's exceptions. When a child throws, join_all rethrows
// the first exception in input order, after all children have ended.

#include "base/runtime/runtime.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace travik::runtime {

namespace detail {

template <class T>
struct JoinState {
  explicit JoinState(std::size_t count) : results(count), errors(count), signals(count), remaining(count) {}
  std::mutex mutex;
  std::vector<std::optional<T>> results;
  std::vector<std::exception_ptr> errors;
  std::vector<asio::cancellation_signal> signals;  // emitted on the caller's executor only
  std::size_t remaining;
  std::move_only_function<void()> wake_caller;
};

template <class T>
asio::awaitable<void> join_child(asio::awaitable<T> task, std::shared_ptr<JoinState<T>> state, std::size_t index) {
  auto value = co_await std::move(task);
  std::lock_guard lock(state->mutex);
  state->results[index].emplace(std::move(value));
}

}  // namespace detail

template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> tasks) {
  auto state = std::make_shared<detail::JoinState<T>>(tasks.size());
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    auto done = [state, index](std::exception_ptr error) {
      std::move_only_function<void()> wake;
      {
        std::lock_guard lock(state->mutex);
        state->errors[index] = error;
        if (--state->remaining == 0) wake = std::move(state->wake_caller);
      }
      if (wake) wake();
    };
    asio::co_spawn(with_own_spans(executor), detail::join_child(std::move(tasks[index]), state, index),
                   asio::bind_cancellation_slot(state->signals[index].slot(), std::move(done)));
  }
  tasks.clear();

  // The initiation is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto initiation = [&state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak_state = std::weak_ptr(state)](asio::cancellation_type type) {
        if (auto locked = weak_state.lock()) {
          for (auto& signal : locked->signals) signal.emit(type);
        }
      });
    }
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto wake = [handler = std::move(handler), work = std::move(work), slot]() mutable {
      auto target = work;
      asio::post(target, [handler = std::move(handler), work = std::move(work), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)();
      });
    };
    std::unique_lock lock(state->mutex);
    if (state->remaining == 0) {
      lock.unlock();
      wake();
      return;
    }
    state->wake_caller = std::move(wake);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);

  std::vector<T> results;
  results.reserve(state->results.size());
  for (std::size_t index = 0; index < state->results.size(); ++index) {
    if (state->errors[index]) std::rethrow_exception(state->errors[index]);
  }
  for (auto& result : state->results) results.push_back(std::move(*result));
  co_return results;
}

}  // namespace travik::runtime
