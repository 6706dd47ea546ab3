// Deferred release of Python references dropped on threads that do not hold the interpreter lock.
#include "python/bridge/py_ref.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace travik::python::bridge {
namespace {

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

PendingReleases& pending() {
  static auto* queue = new PendingReleases();  // outlives every static that may drop a PyRef at exit
  return *queue;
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
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
  queue.any.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
  auto& queue = pending();
  if (!queue.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.any.store(false, std::memory_order_relaxed);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace travik::python::bridge
