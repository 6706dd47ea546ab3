// The blocking bridge's out-of-line parts.
#include "python/bridge/blocking_bridge.h"

#include <stdexcept>
#include <string>

#include "python/bridge/errors.h"
#include "python/bridge/py_ref.h"

namespace travik::python::bridge::detail {

void after_blocking_wait() noexcept { drain_pending_releases(); }

void raise_blocking_failure(std::exception_ptr error) {
  std::string text = "native operation failed";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  raise_panic(text);
}

}  // namespace travik::python::bridge::detail
