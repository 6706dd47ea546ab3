// Dropping Python references from threads that do not hold the interpreter lock.
#include "python/bridge/gil_safe_ref.h"

#include <mutex>
#include <utility>
#include <vector>

namespace travik::python::bridge {
namespace {

struct ReleaseQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  bool drain_scheduled = false;
};

ReleaseQueue& queue() {
  // Never destroyed: threads may still release references while the process exits.
  static auto* instance = new ReleaseQueue();
  return *instance;
}

int drain_from_pending_call(void*) {
  drain_deferred_releases();
  return 0;
}

void release(PyObject* object) {
  if (object == nullptr || !Py_IsInitialized()) return;  // after finalisation the object is gone with its heap
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  auto& pending = queue();
  bool schedule = false;
  {
    std::lock_guard lock(pending.mutex);
    pending.objects.push_back(object);
    schedule = !std::exchange(pending.drain_scheduled, true);
  }
  // Never take the interpreter lock here: the dropping thread may hold a core lock that a lock-holding
  // Python thread is waiting for. The interpreter runs pending calls on its main thread between bytecodes.
  if (schedule && Py_AddPendingCall(drain_from_pending_call, nullptr) != 0) {
    std::lock_guard lock(pending.mutex);
    pending.drain_scheduled = false;  // the next drop or direct drain retries
  }
}

}  // namespace

GilSafeRef::~GilSafeRef() { release(std::exchange(object_, nullptr)); }

void drain_deferred_releases() {
  std::vector<PyObject*> objects;
  {
    auto& pending = queue();
    std::lock_guard lock(pending.mutex);
    objects.swap(pending.objects);
    pending.drain_scheduled = false;
  }
  // Outside the queue lock: a destructor may drop further references.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace travik::python::bridge
