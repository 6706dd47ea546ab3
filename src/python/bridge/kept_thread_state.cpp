// The thread state is made by PyGILState_Ensure and its count left raised, so the matching releases of later
// takings never bring it to zero (which deletes the state). Worker threads live as long as the process.
#include "python/bridge/kept_thread_state.h"

#include <Python.h>

namespace travik::python::bridge {

void keep_thread_state() noexcept {
  thread_local bool kept = false;
  if (kept) return;
  kept = true;
  PyGILState_Ensure();  // never released: the count it leaves keeps the state alive
  PyEval_SaveThread();
}

}  // namespace travik::python::bridge
