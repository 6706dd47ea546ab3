// The ready queue behind LoopExecutor: handlers queued on the loop thread run in one loop callback, so a
// native task and the Python coroutines it starts take turns on one thread without a wake-up between them.
#include "python/bridge/loop_executor.h"

#include "python/bridge/loop_waker_internal.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

namespace travik::python::bridge {
namespace detail {

class LoopRunQueue {
 public:
  std::shared_ptr<LoopWaker> waker;
  PyRef loop;
  PyRef drain_arg;  // a capsule of a weak reference to this queue, for the one shared drain callback
  std::thread::id thread;
  // Loop thread only, lock held.
  std::deque<std::move_only_function<void()>> ready;
  bool scheduled = false;
  bool held_for_end = false;  // queued in a RunQueuedHandlersAtEnd
  bool running = false;       // run_ready drains it now
  // Set once the loop refused a callback (it is closed): from then on handlers run, one at a time, on a
  // strand of the worker pool, so the run can still end (abort, deadline) and release what it holds. The
  // strand is made then, before `closed` is set.
  std::atomic<bool> closed{false};
  std::optional<asio::strand<asio::io_context::executor_type>> after_close;
};

namespace {

// The waker whose queue runs handlers on this thread now (nested runs restore the outer one).
thread_local const LoopWaker* t_running = nullptr;
// The queues to run when the innermost RunQueuedHandlersAtEnd ends.
thread_local std::vector<std::shared_ptr<LoopRunQueue>>* t_at_end = nullptr;
// Inside an InPythonCall, and whether it hands results over at once.
thread_local bool t_in_python = false;
thread_local bool t_hand_over = false;

// At most this many handlers per callback, so Python tasks of the loop get their turn in a busy run.
constexpr std::size_t kHandlersPerTurn = 4096;

void schedule(LoopRunQueue& queue);
void run_ready(LoopRunQueue& queue);

// The loop callback that drains a queue: one function for every queue, handed the queue's capsule, so a
// queue costs no callable object of its own. Lock held.
nb::handle drain_callback() {
  static nb::handle callback =
      nb::cpp_function([](nb::handle capsule) {
        auto* weak = static_cast<std::weak_ptr<LoopRunQueue>*>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
        if (weak == nullptr) return PyErr_Clear();
        if (auto self = weak->lock()) {
          self->scheduled = false;
          run_ready(*self);
        }
      }).release();
  return callback;
}

// Loop thread, lock held.
void run_ready(LoopRunQueue& queue) {
  const LoopWaker* outer = std::exchange(t_running, queue.waker.get());
  const auto outer_thread = queue.waker->handlers_thread.exchange(std::this_thread::get_id());
  const bool outer_running = std::exchange(queue.running, true);
  for (std::size_t done = 0; done < kHandlersPerTurn && !queue.ready.empty(); ++done) {
    auto job = std::move(queue.ready.front());
    queue.ready.pop_front();
    job();
  }
  queue.running = outer_running;
  t_running = outer;
  queue.waker->handlers_thread.store(outer_thread);
  if (!queue.ready.empty()) schedule(queue);
}

// Loop thread, lock held: one callback for whatever is queued by the time it runs.
void schedule(LoopRunQueue& queue) {
  if (queue.scheduled) return;
  static PyObject* call_soon_name = interned("call_soon");
  nb::object ok = nb::steal(PyObject_CallMethodObjArgs(queue.loop.get().ptr(), call_soon_name, drain_callback().ptr(),
                                                       queue.drain_arg.get().ptr(), nullptr));
  if (ok.is_valid()) {
    queue.scheduled = true;
    return;
  }
  // A closed loop runs no callback. Running the handlers here could re-enter a lock our caller holds, so
  // they move to the pool.
  PyErr_Clear();
  queue.waker->loop_closed();
  if (!queue.after_close)
    queue.after_close.emplace(asio::make_strand(static_cast<asio::io_context&>(runtime_context())));
  queue.closed.store(true, std::memory_order_release);
  while (!queue.ready.empty()) {
    asio::post(*queue.after_close, std::move(queue.ready.front()));
    queue.ready.pop_front();
  }
}

}  // namespace

bool running_handlers_for(const LoopWaker* waker) noexcept {
  if (waker == nullptr) return false;
  return t_running == waker || waker->handlers_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

asio::execution_context& runtime_context() noexcept {
  return asio::query(runtime::executor(), asio::execution::context);
}

void execute_on_loop(const std::shared_ptr<LoopRunQueue>& queue, std::move_only_function<void()> job,
                     bool never_inline) {
  if (queue->closed.load(std::memory_order_acquire)) {
    asio::post(*queue->after_close, std::move(job));
    return;
  }
  if (std::this_thread::get_id() == queue->thread && PyGILState_Check()) {
    const bool running_here = running_handlers_for(queue->waker.get());
    if (!never_inline && !t_in_python && running_here) {
      job();
      return;
    }
    queue->ready.push_back(std::move(job));
    // Drained by the run in progress only when that run is this queue's: a handler of another queue of the
    // same loop (a workflow step that makes a call) leaves this one to be scheduled.
    if (queue->running) return;
    auto* at_end = t_at_end != nullptr ? t_at_end : queue->waker->held_for_end;
    if (at_end != nullptr && t_running == nullptr) {
      if (!std::exchange(queue->held_for_end, true)) at_end->push_back(queue);
      return;
    }
    schedule(*queue);
    return;
  }
  queue->waker->push_job([queue, job = std::move(job)]() mutable {
    queue->ready.push_back(std::move(job));
    run_ready(*queue);
  });
}

InPythonCall::InPythonCall(bool hand_over_results) noexcept
    : outer_(std::exchange(t_in_python, true)), outer_hand_over_(std::exchange(t_hand_over, hand_over_results)) {}
InPythonCall::~InPythonCall() {
  t_in_python = outer_;
  t_hand_over = outer_hand_over_;
}
bool InPythonCall::active() noexcept { return t_in_python; }
bool InPythonCall::hands_over_results() noexcept { return t_hand_over; }

RunQueuedHandlersAtEnd::RunQueuedHandlersAtEnd(LoopWaker* waker)
    : outer_(std::exchange(t_at_end, &queues_)), waker_(waker) {
  if (waker_ != nullptr) waker_outer_ = std::exchange(waker_->held_for_end, &queues_);
}

RunQueuedHandlersAtEnd::~RunQueuedHandlersAtEnd() {
  t_at_end = outer_;
  if (waker_ != nullptr) waker_->held_for_end = waker_outer_;
  for (auto& queue : queues_) {
    queue->held_for_end = false;
    if (queue->closed.load(std::memory_order_acquire)) continue;
    if (!queue->ready.empty() && !queue->scheduled) run_ready(*queue);
  }
}

}  // namespace detail

std::optional<LoopExecutor> LoopExecutor::for_caller(const CallerLoop& caller) {
  const auto& state = caller.state();
  if (!state || !state->waker || !state->waker->uses_reader()) return std::nullopt;
  auto queue = std::make_shared<detail::LoopRunQueue>();
  queue->waker = state->waker;
  queue->loop = PyRef(state->loop.get());
  queue->thread = std::this_thread::get_id();
  auto* weak = new std::weak_ptr<detail::LoopRunQueue>(queue);
  nb::object capsule = nb::steal(PyCapsule_New(weak, nullptr, [](PyObject* object) {
    delete static_cast<std::weak_ptr<detail::LoopRunQueue>*>(PyCapsule_GetPointer(object, nullptr));
  }));
  if (!capsule.is_valid()) {
    delete weak;
    throw nb::python_error();
  }
  queue->drain_arg = PyRef::steal(std::move(capsule));
  return LoopExecutor(std::move(queue));
}

bool LoopExecutor::serves(const CallerLoop& caller) const noexcept {
  const auto& state = caller.state();
  return state && queue_->loop.get().ptr() == state->loop.get().ptr() && queue_->thread == std::this_thread::get_id() &&
         !queue_->closed.load(std::memory_order_acquire);
}

}  // namespace travik::python::bridge
