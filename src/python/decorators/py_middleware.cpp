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
#include "python/bridge/async_bridge.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

llm::TravikError middleware_error(std::string message) {
  return llm::TravikError::provider("middleware", std::move(message));
}

struct Dispatch {
  std::optional<bridge::CallerLoop> caller;
  std::shared_ptr<bridge::PyRef> coroutine;
  std::string error;        // the setup failure, "Type: text"
  std::string await_error;  // a value that cannot be awaited
};

// On the calling worker, one lock for the setup: builds the arguments, calls `apply` (an `async def`, so no
// user code runs yet) and finds the loop to run its coroutine on.
Dispatch start_call(const bridge::PyRef& layer, const llm::CompletionRequest& request,
                    const std::shared_ptr<llm::CompletionModel>& next) {
  Dispatch dispatch;
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object returned;
  try {
    nb::object model = providers::create_class_object(next);
    // Set up off the pool, the layer's call was started in place, so the models under it start in place too.
    nb::inst_ptr<providers::PyCompletionModel>(model)->starts_in_place = !runtime::on_worker_thread();
    nb::list messages;
    for (const llm::ChatMessage& message : request.messages) messages.append(nb::cast(types::PyChatMessage{message}));
    nb::object options = providers::options_from_request(request);
    try {
      static PyObject* apply_name = PyUnicode_InternFromString("apply");
      // A free slot before the arguments, which a callee may use while it runs.
      PyObject* args[] = {nullptr, layer.get().ptr(), model.ptr(), messages.ptr(), options.ptr()};
      const std::size_t count = options.is_none() ? 3 : 4;
      returned =
          nb::steal(PyObject_VectorcallMethod(apply_name, args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (!returned.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
      dispatch.error = bridge::exception_text(
          PyExc_RuntimeError, "Middleware.apply() raised before yielding a coroutine: " + bridge::exception_text(e));
      return dispatch;
    }
    dispatch.caller = bridge::CallerLoop::for_native_task();
  } catch (nb::python_error& e) {
    dispatch.error = bridge::exception_text(e);
    return dispatch;
  }
  static nb::object* iscoroutine = new nb::object(nb::module_::import_("asyncio").attr("iscoroutine"));
  if (!PyCoro_CheckExact(returned.ptr()) && !nb::cast<bool>((*iscoroutine)(returned))) {
    dispatch.await_error = "TypeError: An asyncio.Future, a coroutine or an awaitable is required";
    return dispatch;
  }
  dispatch.coroutine = std::make_shared<bridge::PyRef>(returned);
  return dispatch;
}

using Decoded = std::expected<llm::CompletionResponse, std::string>;

// On the loop thread, lock held.
Decoded decode(nb::handle result) {
  if (const llm::CompletionResponse* response = types::completion_response_of(result)) return *response;
  auto read = types::completion_response_from_py(result);
  if (read) return std::move(*read);
  return std::unexpected(bridge::exception_text(
      PyExc_ValueError,
      "Middleware.apply() must return CompletionResponse or a compatible dict: " + read.error().display()));
}

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> call_layer(std::shared_ptr<bridge::PyRef> layer,
                                                                    llm::CompletionRequest request,
                                                                    std::shared_ptr<llm::CompletionModel> next) {
  Dispatch dispatch = start_call(*layer, request, next);
  if (!dispatch.error.empty()) co_return std::unexpected(middleware_error("dispatch setup failed: " + dispatch.error));
  if (!dispatch.await_error.empty()) {
    co_return std::unexpected(middleware_error("Middleware.apply() raised: " + dispatch.await_error));
  }
  // The coroutine runs as a task of the caller's loop, handed over with the loop's other requests in one wake-up.
  auto start = [coroutine = std::move(dispatch.coroutine)]() -> nb::object {
    nb::object made = coroutine->object();
    coroutine->reset();
    return made;
  };
  auto result = co_await bridge::run_coroutine_on_loop_raising<Decoded>(std::move(*dispatch.caller), std::move(start),
                                                                        decode, /*finish_in_step=*/true);
  if (!result) {
    std::string text = co_await bridge::failure_text(std::move(result.error()));
    co_return std::unexpected(middleware_error("Middleware.apply() raised: " + text));
  }
  if (!*result)
    co_return std::unexpected(middleware_error("failed to decode Middleware.apply() result: " + result->error()));
  co_return std::move(**result);
}

}  // namespace

std::shared_ptr<const llm::decorators::Middleware> make_py_middleware(nb::handle layer) {
  auto ref = std::make_shared<bridge::PyRef>(layer);
  return std::make_shared<const llm::decorators::Middleware>(
      [ref](llm::CompletionRequest request, std::shared_ptr<llm::CompletionModel> next) {
        return call_layer(ref, std::move(request), std::move(next));
      });
}

}  // namespace travik::python::decorators
