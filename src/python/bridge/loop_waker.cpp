// Per-loop delivery queues woken through an eventfd.
#include "python/bridge/loop_waker_internal.h"

#include "base/runtime/describe.h"
#include "base/runtime/stage_probe.h"
#include "python/bridge/exit_unwind.h"
#include "python/bridge/loop_executor.h"
#include "python/bridge/loop_reactor.h"
#include "python/bridge/weak_ref.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace travik::python::bridge::detail {

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

nb::object call_method_no_args(nb::handle self, PyObject* name) {
  nb::object result = nb::steal(PyObject_CallMethodNoArgs(self.ptr(), name));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

namespace {

// Loop → waker. An entry leaves when its loop is destroyed (weakref callback), so a new loop at the same
// address never finds a stale waker.
struct Registry {
  std::mutex mutex;
  std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>> wakers;
};

Registry& registry() {
  static auto* wakers = new Registry();
  return *wakers;
}

void set_exception(nb::handle future, nb::handle exception) {
  static PyObject* name = interned("set_exception");
  nb::object ok =
      nb::steal(stopping_at_exit([&] { return PyObject_CallMethodOneArg(future.ptr(), name, exception.ptr()); }));
  if (!ok.is_valid()) nb::python_error().discard_as_unraisable(future);
}

void set_native_error(nb::handle future, const std::exception_ptr& error) {
  const std::string text = runtime::describe(error, "native task failed");
  nb::object exception = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(text.c_str()).ptr()));
  if (exception.is_valid()) set_exception(future, exception);
  else PyErr_Clear();
}

// Hands over the outcome. The future is still pending: the caller checked.
void resolve(nb::handle future, Delivery& delivery) {
  static PyObject* set_result_name = interned("set_result");
  if (delivery.error) {
    set_native_error(future, delivery.error);
    return;
  }
  nb::object value;
  try {
    value = delivery.make_result();
  } catch (nb::python_error& e) {
    set_exception(future, e.value());
    return;
  } catch (const std::exception& e) {
    nb::object exception = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(e.what()).ptr()));
    if (exception.is_valid()) set_exception(future, exception);
    else PyErr_Clear();
    return;
  }
  nb::object ok = nb::steal(
      stopping_at_exit([&] { return PyObject_CallMethodOneArg(future.ptr(), set_result_name, value.ptr()); }));
  if (!ok.is_valid()) nb::python_error().discard_as_unraisable(future);
  TRAVIK_STAGE(kFutureSet);
}

}  // namespace

std::shared_ptr<LoopWaker> LoopWaker::for_loop(nb::handle loop) {
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.wakers.find(loop.ptr()); it != reg.wakers.end()) return it->second;
  }
  auto waker = std::make_shared<LoopWaker>();
  PyObject* key = loop.ptr();
  nb::object forget = nb::cpp_function([key](nb::handle) {
    std::shared_ptr<LoopWaker> dropped;  // released after the registry lock
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().wakers.find(key); it != registry().wakers.end()) {
      dropped = std::move(it->second);
      registry().wakers.erase(it);
    }
  });
  PyObject* weakref = PyWeakref_NewRef(loop.ptr(), forget.ptr());
  if (weakref == nullptr) throw nb::python_error();
  waker->loop_weakref_ = PyRef::steal(nb::steal(weakref));

  std::weak_ptr<LoopWaker> weak = waker;
  waker->drain_callable_ = PyRef(nb::cpp_function([weak](nb::args) {
    if (auto self = weak.lock()) self->drain();
  }));
  waker->done_callback_ = PyRef(nb::cpp_function([weak](nb::handle future) {
    if (auto self = weak.lock()) self->on_future_done(future);
  }));
  nb::module_ asyncio = nb::module_::import_("asyncio");
  nb::object stock_create = asyncio.attr("BaseEventLoop").attr("create_future");
  nb::object own_create = nb::steal(PyObject_GetAttrString(loop.ptr(), "create_future"));
  if (!own_create.is_valid()) PyErr_Clear();
  else if (PyMethod_Check(own_create.ptr()) && PyMethod_GET_FUNCTION(own_create.ptr()) == stock_create.ptr())
    waker->future_type_ = PyRef(asyncio.attr("Future"));
  nb::object stock_create_task = asyncio.attr("BaseEventLoop").attr("create_task");
  nb::object own_create_task = nb::steal(PyObject_GetAttrString(loop.ptr(), "create_task"));
  if (!own_create_task.is_valid()) PyErr_Clear();
  else if (PyMethod_Check(own_create_task.ptr()) &&
           PyMethod_GET_FUNCTION(own_create_task.ptr()) == stock_create_task.ptr())
    waker->task_type_ = PyRef(asyncio.attr("Task"));

  waker->event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (waker->event_fd_ >= 0) {
    try {
      loop.attr("add_reader")(waker->event_fd_, waker->drain_callable_.get());
      waker->use_reader_ = true;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  std::lock_guard lock(reg.mutex);
  reg.wakers.emplace(key, waker);
  return waker;
}

LoopWaker::~LoopWaker() {
  // Watches still open go back to their owners: nothing reads this loop's reports any more.
  if (reactor_) reactor_->abandon();
  if (event_fd_ >= 0) ::close(event_fd_);
}

std::shared_ptr<LoopReactor> LoopWaker::reactor(nb::handle loop) {
  if (!std::exchange(reactor_tried_, true) && use_reader_) reactor_ = LoopReactor::open(loop, this);
  return reactor_;
}

nb::object LoopWaker::create_future(nb::handle loop) {
  nb::object future;
  if (future_type_) {
    static PyObject* loop_kwnames = PyTuple_Pack(1, interned("loop"));
    PyObject* args[] = {nullptr, loop.ptr()};  // Future(loop=loop)
    future = nb::steal(
        PyObject_Vectorcall(future_type_.get().ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, loop_kwnames));
  } else {
    static PyObject* create_future_name = interned("create_future");
    future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), create_future_name));
  }
  if (!future.is_valid()) throw nb::python_error();
  return future;
}

nb::object LoopWaker::create_task(nb::handle loop, nb::handle coroutine, nb::handle context) {
  static PyObject* context_kwnames = PyTuple_Pack(1, interned("context"));
  if (task_type_) {
    static PyObject* task_factory_name = interned("_task_factory");
    static PyObject* closed_name = interned("_closed");
    static PyObject* debug_name = interned("_debug");
    auto is = [&](PyObject* name, PyObject* expected) {
      nb::object value = nb::steal(PyObject_GetAttr(loop.ptr(), name));
      if (!value.is_valid()) PyErr_Clear();
      return value.is_valid() && value.ptr() == expected;
    };
    if (is(task_factory_name, Py_None) && is(closed_name, Py_False) && is(debug_name, Py_False)) {
      static PyObject* loop_context_kwnames = PyTuple_Pack(2, interned("loop"), interned("context"));
      PyObject* args[] = {nullptr, coroutine.ptr(), loop.ptr(), context.ptr()};  // Task(coroutine, loop=, context=)
      nb::object task = nb::steal(PyObject_Vectorcall(task_type_.get().ptr(), args + 1,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, loop_context_kwnames));
      if (!task.is_valid()) throw nb::python_error();
      return task;
    }
  }
  static PyObject* create_task_name = interned("create_task");
  PyObject* args[] = {nullptr, loop.ptr(), coroutine.ptr(), context.ptr()};  // a free slot first, as above
  nb::object task = nb::steal(
      PyObject_VectorcallMethod(create_task_name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kwnames));
  if (!task.is_valid()) throw nb::python_error();
  return task;
}

void LoopWaker::track(nb::handle future, runtime::TaskHandle task) {
  static PyObject* add_done_callback_name = interned("add_done_callback");
  tasks_.insert_or_assign(future.ptr(), std::move(task));
  nb::object ok =
      nb::steal(PyObject_CallMethodOneArg(future.ptr(), add_done_callback_name, done_callback_.get().ptr()));
  if (!ok.is_valid()) {
    tasks_.erase(future.ptr());
    throw nb::python_error();
  }
}

void LoopWaker::on_future_done(nb::handle future) {
  static PyObject* cancelled_name = interned("cancelled");
  auto it = tasks_.find(future.ptr());
  if (it == tasks_.end()) return;
  runtime::TaskHandle task = std::move(it->second);
  tasks_.erase(it);
  nb::object cancelled = nb::steal(PyObject_CallMethodNoArgs(future.ptr(), cancelled_name));
  if (!cancelled.is_valid()) PyErr_Clear();
  else if (cancelled.ptr() == Py_True) task.cancel();
}

void LoopWaker::deliver(Delivery& delivery) {
  static PyObject* remove_done_callback_name = interned("remove_done_callback");
  static PyObject* done_name = interned("done");
  nb::handle future = delivery.future.get();
  if (!delivery.tracked) return resolve(future, delivery);
  tasks_.erase(future.ptr());
  // A pending future still holds our callback (a done one has dropped its callbacks): taking it off
  // also tells that the future waits for this result.
  nb::object removed = nb::steal(stopping_at_exit(
      [&] { return PyObject_CallMethodOneArg(future.ptr(), remove_done_callback_name, done_callback_.get().ptr()); }));
  if (removed.is_valid() && PyLong_Check(removed.ptr()) && PyLong_AsLong(removed.ptr()) > 0) {
    return resolve(future, delivery);
  }
  PyErr_Clear();  // a loop's own future type may answer otherwise: ask the future instead
  nb::object done = nb::steal(stopping_at_exit([&] { return PyObject_CallMethodNoArgs(future.ptr(), done_name); }));
  if (!done.is_valid()) {
    nb::python_error().discard_as_unraisable(future);
    return;
  }
  if (done.ptr() == Py_True) return;  // cancelled by the caller: nothing to hand over
  resolve(future, delivery);
}

void LoopWaker::push(std::unique_ptr<Delivery> delivery) {
  TRAVIK_STAGE(kHandedBack);
  // A task that ends in a handler of this loop's ready queue hands its result over here: the loop thread
  // holds the lock and runs no Python code now (or is marked to hand results over), and a turn of the loop
  // for the hand-over would only add to the call's time. Only with nothing queued before it, so results keep
  // their order.
  if (running_handlers_for(this) && (!InPythonCall::active() || InPythonCall::hands_over_results()) &&
      PyGILState_Check()) {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && jobs_.empty()) {
      lock.unlock();
      TRAVIK_STAGE(kLoopWoken);  // awake already: handed over in place
      try {
        deliver(*delivery);
      } catch (...) {
        PyErr_Clear();
      }
      return;
    }
  }
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `delivery` goes with this call
    was_empty = queue_.empty() && jobs_.empty();
    queue_.push_back(std::move(delivery));
  }
  if (was_empty) wake();  // otherwise a wake-up is already on its way
}

void LoopWaker::loop_closed() noexcept {
  std::vector<std::unique_ptr<Delivery>> dropped;  // released after the mutex
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& delivery : dropped) tasks_.erase(delivery->future.get().ptr());
}

void LoopWaker::push_job(std::move_only_function<void()> job) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty() && jobs_.empty();
    jobs_.push_back(std::move(job));
  }
  if (was_empty) wake();
}

namespace {
// The waker whose wake-ups this thread holds back, and whether one was held.
thread_local LoopWaker* t_holding = nullptr;
thread_local bool t_held = false;
}  // namespace

void LoopWaker::hold_wakes() noexcept {
  t_holding = this;
  t_held = false;
}

void LoopWaker::release_held_wake() noexcept {
  t_holding = nullptr;
  if (!std::exchange(t_held, false)) return;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && jobs_.empty()) return;  // handed over meanwhile
  }
  if (!schedule_soon()) wake();
}

bool LoopWaker::schedule_soon() noexcept {
  nb::object loop = weak_target(loop_weakref_.get().ptr());
  if (!loop.is_valid()) return false;
  static PyObject* call_soon_name = interned("call_soon");
  nb::object ok = nb::steal(stopping_at_exit(
      [&] { return PyObject_CallMethodOneArg(loop.ptr(), call_soon_name, drain_callable_.get().ptr()); }));
  if (ok.is_valid()) return true;
  PyErr_Clear();
  return false;
}

void LoopWaker::wake() noexcept {
  if (t_holding == this) {
    t_held = true;
    return;
  }
  // Pushed by a native handler running on the loop thread itself: the loop is awake, no eventfd needed.
  if (running_handlers_for(this) && schedule_soon()) return;
  if (use_reader_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  } else {
    schedule_threadsafe();
  }
}

void LoopWaker::schedule_threadsafe() noexcept {
  nb::gil_scoped_acquire gil;
  if (!gil.is_valid() || !nb::is_alive()) return;
  nb::object loop = weak_target(loop_weakref_.get().ptr());
  if (!loop.is_valid()) return;
  nb::object ok = nb::steal(PyObject_CallMethod(loop.ptr(), "call_soon_threadsafe", "O", drain_callable_.get().ptr()));
  if (!ok.is_valid()) PyErr_Clear();  // the loop is closed: nobody is waiting for these futures any more
}

void LoopWaker::deliver_pending() noexcept {
  TRAVIK_STAGE(kLoopWoken);
  std::vector<std::unique_ptr<Delivery>> batch;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    batch.swap(queue_);
  }
  for (auto& delivery : batch) {
    try {
      deliver(*delivery);
    } catch (...) {
      PyErr_Clear();
    }
  }
}

bool LoopWaker::hand_over_answered(nb::handle future) noexcept {
  {
    std::lock_guard lock(mutex_);
    const bool answered = !queue_.empty() && queue_.back()->future.get().ptr() == future.ptr();
    if (!answered || answered_.size() + 1 >= kAnsweredInARow) {
      answered_.clear();
      return false;
    }
    queue_.back()->tracked = false;
  }
  // Weakly: a future awaited at once is gone by the next call, one made together with others is still held.
  nb::object weak = nb::steal(PyWeakref_NewRef(future.ptr(), nullptr));
  if (weak.is_valid()) answered_.push_back(PyRef::steal(std::move(weak)));
  else PyErr_Clear();
  deliver_pending();  // the untracked result must go now, before the caller has the future
  return true;
}

bool LoopWaker::at_most_in_flight_or_held(std::size_t limit) const noexcept {
  auto alive = [](const PyRef& weak) { return weak_target(weak.get().ptr()).is_valid(); };
  std::size_t count = tasks_.size();
  for (const auto& weak : answered_) {
    if (count > limit) return false;
    count += alive(weak) ? 1 : 0;
  }
  // Tasks resume in the order their results were handed over, so the ones still waiting are at the back.
  bool resuming_one = false;
  for (auto it = drained_.rbegin(); it != drained_.rend() && count <= limit; ++it) {
    if (!alive(*it)) continue;
    if (std::exchange(resuming_one, true)) ++count;
  }
  return count <= limit;
}

void LoopWaker::drain() noexcept {
  TRAVIK_STAGE(kLoopWoken);
  if (use_reader_) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
  }
  drain_pending_releases();
  answered_.clear();
  std::vector<std::unique_ptr<Delivery>> batch;
  std::vector<std::move_only_function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    queue_.swap(spare_);  // results pushed from now on take no allocation under the mutex
    jobs.swap(jobs_);
  }
  drained_.clear();
  for (auto& delivery : batch) {
    try {
      deliver(*delivery);
    } catch (...) {
      PyErr_Clear();
    }
    // A lone result resumes the one task that then calls again: nothing to count.
    if (batch.size() < 2) continue;
    nb::object weak = nb::steal(PyWeakref_NewRef(delivery->future.get().ptr(), nullptr));
    if (weak.is_valid()) drained_.push_back(PyRef::steal(std::move(weak)));
    else PyErr_Clear();
  }
  for (auto& job : jobs) job();
  batch.clear();
  if (batch.capacity() > spare_.capacity()) spare_.swap(batch);
}

}  // namespace travik::python::bridge::detail
