#pragma once
// The interpreter lock let go for a native step (nb::gil_scoped_release), for steps a daemon thread may be in
// when the interpreter exits. Taking the lock back once the interpreter finalizes ends the thread by unwinding
// its frames (exit_unwind.h), and a step that failed because the exit ended the runtime's work would print its
// error for nobody. Either way the thread is stopped here for good instead: the process is ending, and what the
// thread would go on with may be going away.

#include <Python.h>

namespace travik::python::bridge {

class Unlocked {
 public:
  Unlocked() noexcept;  // lock held
  ~Unlocked();          // takes the lock back, or stops this thread for good as above
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
  int unwinding_;  // the exceptions in flight when the lock was let go
};

}  // namespace travik::python::bridge
