// The shared, non-template part of the local chat engine classes' face.
#include "python/local/local_chat_face.h"

#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "llm/completion.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/providers/completion_options.h"
#include "python/providers/completion_stream.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::local::detail {
namespace {

llm::CompletionRequest request_of(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
  const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
  return providers::build_request(std::move(records), opts);
}

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> run_complete(std::shared_ptr<llm::CompletionModel> model,
                                                                      llm::CompletionRequest request) {
  co_return co_await model->complete(std::move(request));
}

asio::awaitable<llm::LlmResult<void>> run_load(std::shared_ptr<llm::LocalModel> local, bool load) {
  co_return load ? co_await local->load() : co_await local->unload();
}

asio::awaitable<bool> run_is_loaded(std::shared_ptr<llm::LocalModel> local) { co_return co_await local->is_loaded(); }

}  // namespace

nb::object local_complete(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle options,
                          const char* error_class) {
  llm::CompletionRequest request = request_of(messages, options);
  return bridge::to_python_awaitable(run_complete(std::move(model), std::move(request)),
                                     [error_class](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
                                       if (!result) bridge::raise_family_error(error_class, result.error().display());
                                       return types::completion_response_to_py(std::move(*result));
                                     });
}

nb::object local_stream(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle on_chunk,
                        nb::handle options, const char* error_class) {
  llm::CompletionRequest request = request_of(messages, options);
  return providers::stream_into_callback(std::move(model), std::move(request), on_chunk, error_class);
}

nb::object local_load(std::shared_ptr<llm::LocalModel> local, const char* error_class) {
  return bridge::to_python_awaitable(run_load(std::move(local), true),
                                     [error_class](llm::LlmResult<void> result) -> nb::object {
                                       if (!result) bridge::raise_family_error(error_class, result.error().display());
                                       return nb::none();
                                     });
}

nb::object local_unload(std::shared_ptr<llm::LocalModel> local) {
  return bridge::to_python_awaitable(run_load(std::move(local), false), [](llm::LlmResult<void>) -> nb::object {
    return nb::none();  // unloading never fails
  });
}

nb::object local_is_loaded(std::shared_ptr<llm::LocalModel> local) {
  return bridge::to_python_awaitable(run_is_loaded(std::move(local)),
                                     [](bool loaded) -> nb::object { return nb::bool_(loaded); });
}

}  // namespace travik::python::local::detail
