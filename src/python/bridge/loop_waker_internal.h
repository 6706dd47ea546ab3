#pragma once
// Delivery of finished native tasks to their asyncio loop. Workers never take the interpreter lock to
// deliver: they queue the finished result and wake the loop once through an eventfd registered with
// `loop.add_reader`; the reader drains the queue on the loop thread and resolves every future there.
// Loops without add_reader get the drain scheduled with `call_soon_threadsafe` instead (which does take
// the lock on the worker, once per batch).

#include "base/runtime/runtime.h"
#include "python/bridge/py_ref.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace travik::python::bridge::detail {

class LoopRunQueue;
class LoopReactor;

// An interned str, for method names called on every delivery; callers keep it in a function-local static
// for the interpreter's life. Lock held.
PyObject* interned(const char* text);

// `self.<name>()`, raising what the call raised. Lock held.
nb::object call_method_no_args(nb::handle self, PyObject* name);

struct Delivery {
  PyRef future;
  std::exception_ptr error;                           // the native task ended with an exception
  std::move_only_function<nb::object()> make_result;  // runs on the loop thread, lock held; may throw
  // The future is tracked (it holds the waker's done-callback); one answered before it was returned is not.
  bool tracked = true;
};

class LoopWaker {
 public:
  // The waker of `loop`, created on first use. Call on the loop's thread with the lock held.
  static std::shared_ptr<LoopWaker> for_loop(nb::handle loop);

  LoopWaker() = default;
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Lock held. A new future of `loop` (the loop of this waker), as `loop.create_future()` makes it.
  nb::object create_future(nb::handle loop);
  // Lock held. A new task of `loop` running `coroutine` in `context`, as `loop.create_task(coroutine,
  // context=context)` makes it (raising as it does on a closed loop).
  nb::object create_task(nb::handle loop, nb::handle coroutine, nb::handle context);

  // Lock held. Cancelling `future` will cancel `task`: one done-callback shared by every future of this
  // loop finds the task by its future. Delivery unhooks the callback again, so a future resolved with
  // its result schedules no callback of ours.
  void track(nb::handle future, runtime::TaskHandle task);

  // Any thread, without the lock. Dropped once the loop is known to be closed. Made on the loop thread and
  // handed back to it whole: what a call allocates there is freed there.
  void push(std::unique_ptr<Delivery> delivery);
  // Lock held, once the loop refused a callback (it is closed): no drain will come, so the results queued
  // for it and any pushed later are dropped, and what they hold goes.
  void loop_closed() noexcept;
  // Any thread, without the lock: runs `job` on the loop thread with the lock held, in order with other
  // jobs; a burst of jobs costs one wake-up of the loop. A job must not throw.
  void push_job(std::move_only_function<void()> job);
  // On the loop thread, before it lets the lock go for native work that may finish a task at once: wake-ups
  // of this waker from this thread are held back until release_held_wake, which makes the one held through the
  // loop's own ready callbacks (lock held again), so a task finished in place costs no eventfd round trip.
  void hold_wakes() noexcept;
  void release_held_wake() noexcept;

  // Loop thread, lock held: hands over the results queued so far now, in order, as the next drain would
  // (other jobs wait for it). Runs no Python code beyond setting results, so it may run inside a task's step.
  void deliver_pending() noexcept;

  // Loop thread, lock held, wake-ups held back: when the latest result queued is `future`'s (its task ended while
  // it started), hands the results queued so far over now, so the caller finds `future` done. Not after
  // kAnsweredInARow such hand-overs without a turn of the loop: a caller whose every call is answered at once
  // still lets the loop take a turn now and then. True when `future` was answered so: nobody could cancel it
  // meanwhile, so it is left untracked; otherwise the caller tracks it.
  bool hand_over_answered(nb::handle future) noexcept;

  // Lock held. How many tracked futures of this loop wait for their tasks.
  std::size_t in_flight() const noexcept { return tasks_.size(); }
  // Lock held. Whether at most `limit` calls of this loop are in flight or about to go on: the tracked futures that
  // wait for their tasks, the futures handed over done since the loop's last turn that someone still holds (calls
  // made together, as by gather, rather than awaited one by one), and the results of the latest drain whose
  // awaiting tasks have not resumed yet, less the one resuming now (each will likely make its next call in this turn).
  bool at_most_in_flight_or_held(std::size_t limit) const noexcept;
  // Whether the loop is woken through its reader (another thread never needs the lock to wake it).
  bool uses_reader() const noexcept { return use_reader_; }
  // Lock held, on the loop thread: the loop's selector as a reactor for native work started here, made on
  // first use; none when the loop cannot watch descriptors for us.
  std::shared_ptr<LoopReactor> reactor(nb::handle loop);

  // Which thread runs this loop's ready-queue handlers now, and the queues the innermost
  // RunQueuedHandlersAtEnd of this loop holds. Kept here as well as in thread-locals: an extension module
  // built with its own copy of the bridge has its own thread-locals but shares the waker.
  std::atomic<std::thread::id> handlers_thread{};
  std::vector<std::shared_ptr<LoopRunQueue>>* held_for_end = nullptr;  // loop thread, lock held

 private:
  void drain() noexcept;  // loop thread, lock held
  void wake() noexcept;   // after the first item of a batch is queued
  void deliver(Delivery& delivery);
  void on_future_done(nb::handle future);  // lock held
  void schedule_threadsafe() noexcept;
  bool schedule_soon() noexcept;  // loop thread, lock held: the drain as the loop's next ready callback

  int event_fd_ = -1;
  bool use_reader_ = false;
  PyRef loop_weakref_;  // for the call_soon_threadsafe fallback; the waker never keeps its loop alive
  PyRef drain_callable_;
  PyRef done_callback_;
  // asyncio.Future when the loop's create_future is the stock one (which only calls it with loop=):
  // calling the class directly skips a Python-level frame per future.
  PyRef future_type_;
  // asyncio.Task when the loop's create_task is the stock one: without a task factory, outside debug mode
  // and on an open loop, that makes the task by calling the class.
  PyRef task_type_;
  // Tracked futures and their tasks. Guarded by the interpreter lock. A key stays valid while its entry
  // exists: the pending delivery holds the future until the entry is erased.
  std::unordered_map<PyObject*, runtime::TaskHandle> tasks_;
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  std::vector<std::unique_ptr<Delivery>> queue_;
  std::vector<std::unique_ptr<Delivery>> spare_;  // loop thread: an emptied queue kept for its buffer
  std::vector<std::move_only_function<void()>> jobs_;
  std::shared_ptr<LoopReactor> reactor_;
  bool reactor_tried_ = false;
  static constexpr std::size_t kAnsweredInARow = 16;
  std::vector<PyRef> answered_;  // weak references to the futures handed over done since the last drain; lock held
  std::vector<PyRef> drained_;   // weak references to the futures the latest drain of several handed over; lock held
};

// What a CallerLoop shares between its copies.
struct CallerState {
  PyRef loop;
  PyRef context;
  std::shared_ptr<LoopWaker> waker;
};

}  // namespace travik::python::bridge::detail
