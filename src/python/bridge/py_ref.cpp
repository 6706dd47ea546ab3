// Deferred release of Python references dropped on threads that do not hold the interpreter lock.
#include "python/bridge/py_ref.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "base/runtime/fork_hold.h"

#if PY_VERSION_HEX < 0x030C0000
// The step under Py_AddPendingCall that queues for a given interpreter: exported, declared in CPython's internal
// headers only.
extern "C" int _PyEval_AddPendingCall(PyInterpreterState* interp, int (*func)(void*), void* arg);
#endif

namespace travik::python::bridge {
namespace {

// Every thread that drops a reference off the lock takes the mutex, so a fork() waits for the one holding it: a
// child that inherited it held would hang at its first drain (as early as the interpreter's own after-fork work).
struct PendingReleases final : private runtime::ForkHold::Locks {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
  bool drain_scheduled = false;

  void hold_for_fork() noexcept override { mutex.lock(); }
  void release_after_fork() noexcept override { mutex.unlock(); }
  void renew_in_child() noexcept override { new (&mutex) std::mutex(); }
  runtime::ForkHold fork_hold{*this};  // last: enrolled once every member is made
};

PendingReleases& pending() {
  static auto* queue = new PendingReleases();  // outlives every static that may drop a PyRef at exit
  return *queue;
}

int drain_from_pending_call(void*) {
  drain_pending_releases();
  return 0;
}

// Without the lock. Before 3.12, Py_AddPendingCall finds its interpreter through the thread state of whichever
// thread holds the lock, and that thread may be deleting it as it lets the lock go (a native thread that took the
// lock with PyGILState_Ensure does so every time): the read then lands in freed memory. The queue is the main
// interpreter's, as it is from 3.12 on, and that one is found without any thread state.
int schedule_drain() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return _PyEval_AddPendingCall(PyInterpreterState_Main(), drain_from_pending_call, nullptr);
#else
  return Py_AddPendingCall(drain_from_pending_call, nullptr);
#endif
}

}  // namespace

void PyRef::reset() noexcept {
  PyObject* object = std::exchange(ptr_, nullptr);
  if (object == nullptr) return;
  if (!nb::is_alive()) return;  // the interpreter is gone: leak rather than touch it
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  auto& queue = pending();
  bool schedule = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.objects.push_back(object);
    queue.any.store(true, std::memory_order_release);
    schedule = !std::exchange(queue.drain_scheduled, true);
  }
  // Never take the interpreter lock here: the dropping thread may hold a core lock that a lock-holding
  // Python thread waits for. The interpreter runs pending calls on its main thread between bytecodes, so
  // queued references are released even when no bridge entry comes along.
  if (schedule && schedule_drain() != 0) {
    std::lock_guard lock(queue.mutex);
    queue.drain_scheduled = false;  // the next drop or drain retries
  }
}

void drain_pending_releases() noexcept {
  auto& queue = pending();
  if (!queue.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.any.store(false, std::memory_order_relaxed);
    queue.drain_scheduled = false;
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace travik::python::bridge
