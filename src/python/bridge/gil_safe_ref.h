#pragma once
// GilSafeRef: a strong reference to a Python object that may be dropped on any thread. Values shared with the
// native core (registry entries, payload values) are dropped by whichever thread lets go last, often a runtime
// worker that must not wait for the interpreter lock; such releases are queued and done once the lock is held.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

namespace nb = nanobind;

class GilSafeRef {
 public:
  // Interpreter lock held.
  explicit GilSafeRef(nb::object object) : object_(object.release().ptr()) {}
  ~GilSafeRef();
  GilSafeRef(const GilSafeRef&) = delete;
  GilSafeRef& operator=(const GilSafeRef&) = delete;

  // A new reference to the object; interpreter lock held.
  [[nodiscard]] nb::object get() const { return nb::borrow(object_); }

 private:
  PyObject* object_;
};

// Releases the references queued by threads that did not hold the interpreter lock. Interpreter lock held.
// A pending call of the interpreter runs this too; calling it directly is for places that want the queue empty now.
void drain_deferred_releases();

}  // namespace travik::python::bridge
