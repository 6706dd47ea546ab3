#include "python/bridge/flat_release.h"

#include <new>
#include <utility>

namespace travik::python::bridge {

namespace {

// While a release runs on this thread: the references queued for it. The queue lives in the outermost release's
// frame, so nothing here needs destroying when the thread ends.
thread_local std::vector<PyObject*>* queued = nullptr;

// Takes ownership of `object`: queues it, or releases it and everything queued meanwhile.
void release_owned(PyObject* object) noexcept {
  if (queued != nullptr) {
    try {
      queued->push_back(object);
      return;
    } catch (const std::bad_alloc&) {
      // No room to queue: release it here, one level deeper.
    }
    Py_DECREF(object);
    return;
  }
  std::vector<PyObject*> pending;
  queued = &pending;
  Py_DECREF(object);
  while (!pending.empty()) {
    PyObject* next = pending.back();
    pending.pop_back();
    Py_DECREF(next);
  }
  queued = nullptr;
}

}  // namespace

void release_flat(nanobind::object& ref) noexcept {
  if (PyObject* object = ref.release().ptr()) release_owned(object);
}

void release_flat(std::vector<nanobind::object>& refs) noexcept {
  std::vector<nanobind::object> taken = std::move(refs);
  refs.clear();
  for (auto& ref : taken) release_flat(ref);
}

}  // namespace travik::python::bridge
