// A Python UsageEmitter behind the library's emitter interface.
#include "python/decorators/py_usage_emitter.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/decorators/usage_event_object.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

constexpr const char* kTarget = "travik::types::usage_recording";

void warn_raised(const std::string& text) {
  TRAVIK_WARN(kTarget, fmt::format("PyHostUsageEmitter: subclass emit() raised: {}", text));
}

// Blocking section: builds the Python event and calls `emit` with it. What `emit` returns is dropped unexamined:
// a coroutine from an `async def` emit is never awaited.
void call_emit(const bridge::PyRef& emitter, const events::UsageEvent& event) {
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object event_object;
  try {
    event_object = usage_event_to_py(event);
  } catch (nb::python_error& e) {
    TRAVIK_WARN(kTarget,
                fmt::format("PyHostUsageEmitter: failed to construct PyUsageEvent: {}", bridge::exception_text(e)));
    return;
  }
  try {
    emitter.get().attr("emit")(event_object);
  } catch (nb::python_error& e) {
    warn_raised(bridge::exception_text(e));
  }
}

class PyHostUsageEmitter final : public llm::decorators::UsageEmitter {
 public:
  explicit PyHostUsageEmitter(std::shared_ptr<bridge::PyRef> py_obj) : py_obj_(std::move(py_obj)) {}

  asio::awaitable<void> emit(events::UsageEvent event) override {
    auto py_obj = py_obj_;
    co_await runtime::run_blocking([&] { call_emit(*py_obj, event); });
  }

 private:
  std::shared_ptr<bridge::PyRef> py_obj_;
};

}  // namespace

std::shared_ptr<llm::decorators::UsageEmitter> make_py_host_usage_emitter(nb::handle emitter) {
  return std::make_shared<PyHostUsageEmitter>(std::make_shared<bridge::PyRef>(emitter));
}

}  // namespace travik::python::decorators
