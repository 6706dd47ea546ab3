// A Python middleware layer as a native Middleware callable.
#include "python/decorators/py_middleware.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/runtime/runtime.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/exit_unwind.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

// On the calling worker, one lock for the setup: builds the arguments, calls `apply` (an `async def`, so no
// user code runs yet) and finds the loop to run its coroutine on.
// The request's messages are moved into the objects `apply` is given.
bridge::CallOutcome<bridge::StartedCall> start_call(const bridge::PyRef& layer, llm::CompletionRequest& request,
                                                    const std::shared_ptr<llm::CompletionModel>& next) {
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  try {
    nb::object model = providers::create_class_object(next);
    // Set up off the pool, the layer's call was started in place, so the models under it start in place too.
    nb::inst_ptr<providers::PyCompletionModel>(model)->starts_in_place = !runtime::on_worker_thread();
    nb::list messages = types::messages_to_py(std::move(request.messages));
    nb::object options = providers::options_from_request(request);
    auto apply = [&] {
      static PyObject* apply_name = PyUnicode_InternFromString("apply");
      // A free slot before the arguments, which a callee may use while it runs.
      PyObject* args[] = {nullptr, layer.get().ptr(), model.ptr(), messages.ptr(), options.ptr()};
      const std::size_t count = options.is_none() ? 3 : 4;
      nb::object returned = nb::steal(bridge::stopping_at_exit([&] {
        return PyObject_VectorcallMethod(apply_name, args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }));
      if (!returned.is_valid()) throw nb::python_error();
      return returned;
    };
    return bridge::call_for_coroutine(apply, "Middleware.apply()");
  } catch (nb::python_error& e) {
    return std::unexpected(bridge::CallFailure{bridge::CallStep::kSetup, bridge::exception_text(e), nullptr});
  }
}

// On the loop thread, lock held.
std::expected<llm::CompletionResponse, std::string> decode(nb::handle result) {
  if (const llm::CompletionResponse* response = types::completion_response_of(result)) return *response;
  auto read = types::completion_response_from_py(result);
  if (read) return std::move(*read);
  return std::unexpected(bridge::exception_text(
      PyExc_ValueError,
      "Middleware.apply() must return CompletionResponse or a compatible dict: " + read.error().display()));
}

llm::TravikError middleware_error(const bridge::CallFailure& failure) {
  auto text = [&]() -> std::string {
    switch (failure.step) {
      case bridge::CallStep::kSetup: return "dispatch setup failed: " + failure.text;
      case bridge::CallStep::kNotCoroutine:
        return "Middleware.apply() raised: TypeError: An asyncio.Future, a coroutine or an awaitable is required";
      case bridge::CallStep::kRaised: return "Middleware.apply() raised: " + failure.text;
      case bridge::CallStep::kUnreadable: return "failed to decode Middleware.apply() result: " + failure.text;
    }
    return failure.text;
  };
  return llm::TravikError::provider("middleware", text());
}

// The coroutine runs as a task of the caller's loop, handed over with the loop's other requests in one wake-up.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> call_layer(std::shared_ptr<bridge::PyRef> layer,
                                                                    llm::CompletionRequest request,
                                                                    std::shared_ptr<llm::CompletionModel> next) {
  auto started = start_call(*layer, request, next);
  if (!started) co_return std::unexpected(middleware_error(started.error()));
  auto result =
      co_await bridge::await_call<llm::CompletionResponse>(std::move(*started), decode, bridge::CallRoute::kLoopTask);
  if (!result) co_return std::unexpected(middleware_error(result.error()));
  co_return std::move(*result);
}

}  // namespace

std::shared_ptr<const llm::decorators::Middleware> make_py_middleware(nb::handle layer) {
  auto ref = std::make_shared<bridge::PyRef>(layer);
  return std::make_shared<const llm::decorators::Middleware>(
      // The request is moved once, into the coroutine, not first into a parameter of this lambda.
      [ref](llm::CompletionRequest&& request, std::shared_ptr<llm::CompletionModel>&& next) {
        return call_layer(ref, std::move(request), std::move(next));
      });
}

}  // namespace travik::python::decorators
