// The process-wide locator of the active session-reference registry.
#include "python/convert/session_registry.h"

#include <atomic>

namespace travik::python::convert {
namespace {

std::atomic<SessionRegistryLocator> installed_locator{nullptr};

}  // namespace

void install_session_registry_locator(SessionRegistryLocator locator) { installed_locator.store(locator); }

std::shared_ptr<SessionRegistry> current_session_registry() {
  const SessionRegistryLocator locator = installed_locator.load();
  return locator == nullptr ? nullptr : locator();
}

}  // namespace travik::python::convert
