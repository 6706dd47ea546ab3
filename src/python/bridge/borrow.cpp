/*
 * Takes borrows on an atomic flag without waiting for a holder: a conflict raises RuntimeError
 * from the constructor, so no destructor runs and the flag stays unchanged.
 */
#include "python/bridge/borrow.h"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace travik::python::bridge {

namespace {

[[noreturn]] void raise_borrow_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  throw nb::python_error();
}

}  // namespace

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
  int seen = flag_.load(std::memory_order_acquire);
  // A failed exchange reloads seen, so -1 is checked again before each retry; a count of 2 becomes
  // 3.
  do {
    if (seen == -1) raise_borrow_error("Already mutably borrowed");
  } while (!flag_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_acquire));
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
  int expected = 0;
  if (!flag_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
    raise_borrow_error("Already borrowed");
  }
}

}  // namespace travik::python::bridge
