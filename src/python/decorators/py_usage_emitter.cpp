// A Python UsageEmitter behind the library's emitter interface.
#include "python/decorators/py_usage_emitter.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "python/bridge/async_bridge.h"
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

// What calling `emit` left to do: nothing (it returned, or failed and was reported), or its coroutine to await
// on the caller's loop.
struct Pending {
  std::optional<bridge::CallerLoop> caller;
  bridge::PyRef identity;
  bridge::PyRef args;  // (coroutine,)
};

// Blocking section: builds the Python event and calls `emit` with it.
Pending start_emit(const bridge::PyRef& emitter, const events::UsageEvent& event) {
  Pending pending;
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object event_object;
  try {
    event_object = usage_event_to_py(event);
  } catch (nb::python_error& e) {
    TRAVIK_WARN(kTarget,
                fmt::format("PyHostUsageEmitter: failed to construct PyUsageEvent: {}", bridge::exception_text(e)));
    return pending;
  }
  nb::object returned;
  try {
    returned = emitter.get().attr("emit")(event_object);
  } catch (nb::python_error& e) {
    warn_raised(bridge::exception_text(e));
    return pending;
  }
  static nb::object* iscoroutine = new nb::object(nb::module_::import_("asyncio").attr("iscoroutine"));
  if (!nb::cast<bool>((*iscoroutine)(returned))) return pending;  // a plain method: done, its result ignored
  try {
    pending.caller = bridge::CallerLoop::for_native_task();
  } catch (nb::python_error&) {
    // No asyncio loop anywhere (a blocking caller on a thread of its own): run the coroutine to its end on a
    // private loop of this blocking section rather than drop it unrun.
    try {
      static nb::object* run = new nb::object(nb::module_::import_("asyncio").attr("run"));
      (*run)(returned);
    } catch (nb::python_error& e) {
      warn_raised(bridge::exception_text(e));
    }
    return pending;
  }
  pending.identity = bridge::PyRef(bridge::pass_through());
  pending.args = bridge::PyRef::steal(nb::make_tuple(returned));
  return pending;
}

class PyHostUsageEmitter final : public llm::decorators::UsageEmitter {
 public:
  explicit PyHostUsageEmitter(std::shared_ptr<bridge::PyRef> py_obj) : py_obj_(std::move(py_obj)) {}

  asio::awaitable<void> emit(events::UsageEvent event) override {
    auto py_obj = py_obj_;
    Pending pending = co_await runtime::run_blocking([&] { return start_emit(*py_obj, event); });
    if (!pending.caller) co_return;
    auto awaited = co_await bridge::call_python_raising<bool>(std::move(*pending.caller), std::move(pending.identity),
                                                              std::move(pending.args), [](nb::handle) { return true; });
    if (awaited) co_return;
    bridge::PyCallFailure failure = std::move(awaited.error());
    std::string text = failure.text;
    if (failure.exception && *failure.exception) {
      text = co_await runtime::run_blocking([&] {
        nb::gil_scoped_acquire gil;
        std::string rendered = bridge::exception_object_text(failure.exception->get());
        failure.exception->reset();
        return rendered;
      });
    }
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
