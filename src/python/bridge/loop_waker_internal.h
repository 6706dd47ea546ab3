#pragma once
// Delivery of finished native tasks to their asyncio loop. Workers never take the interpreter lock to
// deliver: they queue the finished result and wake the loop once through an eventfd registered with
// `loop.add_reader`; the reader drains the queue on the loop thread and resolves every future there.
// Loops without add_reader get the drain scheduled with `call_soon_threadsafe` instead (which does take
// the lock on the worker, once per batch).

#include "python/bridge/py_ref.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace travik::python::bridge::detail {

struct Delivery {
  PyRef future;
  std::exception_ptr error;                          // the native task ended with an exception
  std::move_only_function<nb::object()> make_result;  // runs on the loop thread, lock held; may throw
};

class LoopWaker {
 public:
  // The waker of `loop`, created on first use. Call on the loop's thread with the lock held.
  static std::shared_ptr<LoopWaker> for_loop(nb::handle loop);

  LoopWaker() = default;
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Any thread, without the lock.
  void push(Delivery delivery);

 private:
  void drain() noexcept;  // loop thread, lock held
  void schedule_threadsafe() noexcept;

  int event_fd_ = -1;
  bool use_reader_ = false;
  PyRef loop_weakref_;  // for the call_soon_threadsafe fallback; the waker never keeps its loop alive
  PyRef drain_callable_;
  std::mutex mutex_;
  std::vector<Delivery> queue_;
};

}  // namespace travik::python::bridge::detail
