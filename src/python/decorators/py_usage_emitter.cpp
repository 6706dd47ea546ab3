// A Python UsageEmitter behind the library's emitter interface.
#include "python/decorators/py_usage_emitter.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "python/bridge/asyncio_attr.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/decorators/usage_event_object.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

constexpr const char* kTarget = "travik::types::usage_recording";

void warn_raised(const std::string& text) {
  TRAVIK_WARN(kTarget, fmt::format("PyHostUsageEmitter: subclass emit() raised: {}", text));
}

// Blocking section: builds the Python event and calls `emit` with it. What is left to do: nothing (it returned,
// or failed and was reported), or its coroutine to await on the caller's loop.
std::optional<bridge::StartedCall> start_emit(const bridge::PyRef& emitter, const events::UsageEvent& event) {
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object event_object;
  try {
    event_object = usage_event_to_py(event);
  } catch (nb::python_error& e) {
    TRAVIK_WARN(kTarget,
                fmt::format("PyHostUsageEmitter: failed to construct PyUsageEvent: {}", bridge::exception_text(e)));
    return std::nullopt;
  }
  nb::object returned;
  try {
    returned = emitter.get().attr("emit")(event_object);
  } catch (nb::python_error& e) {
    warn_raised(bridge::exception_text(e));
    return std::nullopt;
  }
  if (!bridge::is_coroutine(returned)) return std::nullopt;  // a plain method: done, its result ignored
  try {
    return bridge::started_coroutine(bridge::CallerLoop::for_native_task(), returned);
  } catch (nb::python_error&) {
    // No asyncio loop anywhere (a blocking caller on a thread of its own): run the coroutine to its end on a
    // private loop of this blocking section rather than drop it unrun.
    try {
      static nb::handle run = bridge::asyncio_attr("run");
      run(returned);
    } catch (nb::python_error& e) {
      warn_raised(bridge::exception_text(e));
    }
    return std::nullopt;
  }
}

class PyHostUsageEmitter final : public llm::decorators::UsageEmitter {
 public:
  explicit PyHostUsageEmitter(std::shared_ptr<bridge::PyRef> py_obj) : py_obj_(std::move(py_obj)) {}

  asio::awaitable<void> emit(events::UsageEvent event) override {
    auto py_obj = py_obj_;
    auto started = co_await runtime::run_blocking([&] { return start_emit(*py_obj, event); });
    if (!started) co_return;
    auto ignore_result = [](nb::handle) { return true; };
    auto awaited = co_await bridge::await_call<bool>(std::move(*started), ignore_result);
    if (!awaited) warn_raised(awaited.error().text);
  }

 private:
  std::shared_ptr<bridge::PyRef> py_obj_;
};

}  // namespace

std::shared_ptr<llm::decorators::UsageEmitter> make_py_host_usage_emitter(nb::handle emitter) {
  return std::make_shared<PyHostUsageEmitter>(std::make_shared<bridge::PyRef>(emitter));
}

}  // namespace travik::python::decorators
