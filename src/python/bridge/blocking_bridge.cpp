// The blocking bridge's out-of-line parts.
#include "python/bridge/blocking_bridge.h"

#include <stdexcept>
#include <string>

#include "base/runtime/describe.h"
#include "python/bridge/errors.h"
#include "python/bridge/py_ref.h"

namespace travik::python::bridge::detail {

// Runs on both paths of block_on_context; on failure it comes before the raise, so queued
// references are released even when the operation throws.
void after_blocking_wait() noexcept { drain_pending_releases(); }

void raise_blocking_failure(std::exception_ptr error) {
  raise_panic(runtime::describe(error, "native operation failed"));
}

}  // namespace travik::python::bridge::detail
