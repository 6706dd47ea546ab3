// A Python UsageEmitter behind the library's emitter interface.
#include "python/decorators/py_usage_emitter.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/item_callback.h"
#include "python/bridge/py_ref.h"
#include "python/decorators/usage_event_object.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

constexpr const char* kTarget = "travik::types::usage_recording";

void warn_raised(const std::string& text) {
  TRAVIK_WARN(kTarget, fmt::format("PyHostUsageEmitter: subclass emit() raised: {}", text));
}

// What is left of one emit once `emit` returned: nothing, or the coroutine of an `async def` emit and the loop it
// runs on.
struct PendingEmit {
  bridge::CallerLoop caller;
  bridge::PyRef coroutine;
};

// Blocking section: builds the Python event and calls `emit` with it. A coroutine it returns is left to await on the
// caller's loop; a blocking caller with no asyncio loop anywhere runs it to its end here, on a private loop, rather
// than drop it unrun.
std::optional<PendingEmit> call_emit(const bridge::PyRef& emitter, const events::UsageEvent& event) {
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
    if (!bridge::is_pending_answer(returned)) return std::nullopt;  // a plain method: done, its result ignored
  } catch (nb::python_error& e) {
    warn_raised(bridge::exception_text(e));
    return std::nullopt;
  }
  try {
    return PendingEmit{bridge::CallerLoop::for_native_task(), bridge::PyRef::steal(std::move(returned))};
  } catch (nb::python_error&) {
    try {
      bridge::run_answer_here(returned);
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
    auto pending = co_await runtime::run_blocking([&] { return call_emit(*py_obj, event); });
    if (!pending) co_return;
    auto awaited = co_await bridge::await_answer(std::move(pending->caller), std::move(pending->coroutine));
    if (awaited) co_return;
    // Named locals: g++ 12 destroys a temporary inside a co_await expression twice.
    bridge::PyCallFailure failure = std::move(awaited.error());
    std::string text = co_await bridge::failure_text(std::move(failure));
    warn_raised(text);
  }

 private:
  std::shared_ptr<bridge::PyRef> py_obj_;
};

}  // namespace

std::shared_ptr<llm::decorators::UsageEmitter> make_py_host_usage_emitter(nb::handle emitter) {
  return std::make_shared<PyHostUsageEmitter>(std::make_shared<bridge::PyRef>(emitter));
}

}  // namespace travik::python::decorators
