#pragma once
// PyRef: an owned Python reference that native tasks may carry and drop on any thread. Dropped where the
// interpreter lock is not held, the reference is queued and released by the next bridge entry that holds
// the lock (`drain_pending_releases`). Create, copy and read it only with the lock held.

#include <nanobind/nanobind.h>

#include <utility>

namespace travik::python::bridge {

namespace nb = nanobind;

class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(nb::handle object) : ptr_(object.inc_ref().ptr()) {}  // lock held
  static PyRef steal(nb::object&& object) {
    PyRef ref;
    ref.ptr_ = object.release().ptr();
    return ref;
  }
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // Safe on any thread.
  void reset() noexcept;
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  nb::handle get() const noexcept { return ptr_; }
  nb::object object() const { return nb::borrow(ptr_); }  // lock held

 private:
  PyObject* ptr_ = nullptr;
};

// Releases the references dropped without the lock. Call with the lock held; cheap when none is queued.
void drain_pending_releases() noexcept;

}  // namespace travik::python::bridge
