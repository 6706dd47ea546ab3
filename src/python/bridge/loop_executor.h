#pragma once
// An executor that runs native handlers on an asyncio loop's thread, with the interpreter lock held: a
// native task spawned on it (a workflow run whose steps are Python coroutines) never leaves that thread, so
// starting a step and taking its result cost no thread hand-off. Handlers queued from the loop thread go to
// a ready queue drained by one loop callback; handlers from other threads (timers, pool tasks) reach the
// loop through its waker.

#include "base/runtime/runtime.h"
#include "python/bridge/async_bridge.h"

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace travik::python::bridge {

namespace detail {
class LoopRunQueue;
// True while a ready queue of `waker`'s loop runs handlers on this thread (the loop thread, lock held).
bool running_handlers_for(const LoopWaker* waker) noexcept;
void execute_on_loop(const std::shared_ptr<LoopRunQueue>& queue, std::move_only_function<void()> job,
                     bool never_inline);
asio::execution_context& runtime_context() noexcept;

// Marks Python code run from inside a ready queue (a coroutine started at once), or native work run inside
// a Python frame: handlers queued while it runs wait for their turn in the queue instead of running inline,
// and nothing starts a coroutine at once. With `hand_over_results`, a task that ends in a handler meanwhile
// still hands its result to its future at once (setting a result only schedules the future's callbacks).
class InPythonCall {
 public:
  explicit InPythonCall(bool hand_over_results = false) noexcept;
  ~InPythonCall();
  InPythonCall(const InPythonCall&) = delete;
  InPythonCall& operator=(const InPythonCall&) = delete;
  static bool active() noexcept;
  static bool hands_over_results() noexcept;

 private:
  bool outer_;
  bool outer_hand_over_;
};

// Marks a loop callback that holds no lock of ours (a task's done-callback): handlers queued on this
// thread while it lives run when it ends, in the same callback, rather than in a later turn of the loop.
class RunQueuedHandlersAtEnd {
 public:
  // `waker`, when known, is the loop's: the hold is then seen by every copy of this code.
  explicit RunQueuedHandlersAtEnd(LoopWaker* waker = nullptr);
  ~RunQueuedHandlersAtEnd();
  RunQueuedHandlersAtEnd(const RunQueuedHandlersAtEnd&) = delete;
  RunQueuedHandlersAtEnd& operator=(const RunQueuedHandlersAtEnd&) = delete;

 private:
  std::vector<std::shared_ptr<LoopRunQueue>> queues_;
  std::vector<std::shared_ptr<LoopRunQueue>>* outer_;
  LoopWaker* waker_;
  std::vector<std::shared_ptr<LoopRunQueue>>* waker_outer_ = nullptr;
};
}  // namespace detail

class LoopExecutor {
 public:
  LoopExecutor(std::shared_ptr<detail::LoopRunQueue> queue, bool never_inline = true)
      : queue_(std::move(queue)), never_inline_(never_inline) {}

  // Lock held, on the loop's thread: an executor on `caller`'s loop, or none when the loop cannot be woken
  // without taking the interpreter lock on another thread (no add_reader).
  static std::optional<LoopExecutor> for_caller(const CallerLoop& caller);
  // Lock held: whether this queue belongs to `caller`'s loop and this thread, and still runs on that loop.
  bool serves(const CallerLoop& caller) const noexcept;

  template <class F>
  void execute(F&& f) const {
    detail::execute_on_loop(queue_, std::move_only_function<void()>(std::forward<F>(f)), never_inline_);
  }
  // Timers and other I/O objects made with this executor live in the worker pool's context; their
  // completions come back here.
  asio::execution_context& query(asio::execution::context_t) const noexcept { return detail::runtime_context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_inline_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const { return {queue_, true}; }
  LoopExecutor require(asio::execution::blocking_t::possibly_t) const { return {queue_, false}; }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.queue_ == b.queue_ && a.never_inline_ == b.never_inline_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<detail::LoopRunQueue> queue_;
  bool never_inline_;
};

}  // namespace travik::python::bridge
