// Stopping a thread the interpreter unwinds at exit.
#include "python/bridge/exit_unwind.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace travik::python::bridge::detail {

void stop_unwound_thread() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // The frames the unwind left below this one never returned, so AddressSanitizer still holds their guard zones
  // and would report the next frames made there. Its own reset for such a jump reads a local of its own there
  // first, so the few kilobytes it runs in are cleared before it.
  char here;
  __asan_unpoison_memory_region(&here - 8192, 8192);
  __asan_handle_no_return();
#endif
  runtime::stop_thread_for_exit();
}

}  // namespace travik::python::bridge::detail
