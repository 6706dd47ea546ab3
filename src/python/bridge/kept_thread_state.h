#pragma once
// A native thread that takes the interpreter lock often keeps its Python thread state between takings.

namespace travik::python::bridge {

// Without the lock, on a native worker thread about to take it (nb::gil_scoped_acquire) again and again:
// the first call makes this thread's Python thread state and keeps it, so each later taking finds it instead
// of making and deleting one (with its frame stack) every time. Later calls cost a thread-local check.
void keep_thread_state() noexcept;

}  // namespace travik::python::bridge
