#include "python/bridge/flat_release.h"

#include <new>
#include <utility>

namespace travik::python::bridge {

namespace {

// Per thread: whether a release is running, and the references queued for it.
struct Releases {
  bool running = false;
  std::vector<PyObject*> queued;
};
thread_local Releases releases;

// Takes ownership of `object`: queues it, or releases it and everything queued meanwhile.
void release_owned(PyObject* object) noexcept {
  auto& state = releases;
  if (state.running) {
    try {
      state.queued.push_back(object);
      return;
    } catch (const std::bad_alloc&) {
      // No room to queue: release it here, one level deeper.
    }
    Py_DECREF(object);
    return;
  }
  state.running = true;
  Py_DECREF(object);
  while (!state.queued.empty()) {
    PyObject* next = state.queued.back();
    state.queued.pop_back();
    Py_DECREF(next);
  }
  state.running = false;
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
