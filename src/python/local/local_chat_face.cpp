// The shared, non-template part of the local chat engine classes' face.
#include "python/local/local_chat_face.h"

#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/completion.h"
#include "llm/tool.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/convert/json_value.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/providers/completion_stream.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::local {

// The explicit sizes keep embedded NUL bytes, and an engaged but empty delta stays "" while a
// missing one becomes None.
nb::dict local_chunk_dict(const llm::StreamChunk& chunk) {
  nb::dict out;
  out["delta"] = chunk.delta ? nb::object(nb::str(chunk.delta->data(), chunk.delta->size())) : nb::none();
  out["finish_reason"] =
      chunk.finish_reason ? nb::object(nb::str(chunk.finish_reason->data(), chunk.finish_reason->size())) : nb::none();
  // Built for each chunk even when there are no calls, so "tool_calls" is then an empty list and a
  // callback can loop over it without a None check.
  nb::list calls;
  for (const llm::ToolCall& call : chunk.tool_calls) {
    nb::dict entry;
    // Arguments are stored as JSON and become Python objects here, so the callback receives a
    // decoded value and not JSON text.
    entry["arguments"] = convert::json_to_py_with_refs(call.arguments.get());
    entry["id"] = nb::str(call.id.data(), call.id.size());
    entry["name"] = nb::str(call.name.data(), call.name.size());
    calls.append(entry);
  }
  out["tool_calls"] = calls;
  return out;
}

namespace detail {
namespace {

// Shared by complete and stream, so both convert their arguments alike: messages first, then
// options. An error in messages is therefore reported ahead of one in options.
llm::CompletionRequest request_of(nb::handle messages, nb::handle options) {
  std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
  const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
  return providers::build_request(std::move(records), opts);
}

// One coroutine serves both directions, chosen by the flag. The pointer is taken by value so that
// the coroutine frame owns a reference and the model stays alive while the call is suspended, even
// if the Python provider is dropped.
asio::awaitable<llm::LlmResult<void>> run_load(std::shared_ptr<llm::LocalModel> local, bool load) {
  // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
  if (load) co_return co_await local->load();
  co_return co_await local->unload();
}

// Takes the pointer by value for the same reason as run_load: the frame must keep the model alive
// across the suspension.
asio::awaitable<bool> run_is_loaded(std::shared_ptr<llm::LocalModel> local) { co_return co_await local->is_loaded(); }

// `call` is the model's complete, made where the user's call was (a local engine takes its turn there); the model
// is kept until it ends.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> kept_call(
    std::shared_ptr<llm::CompletionModel> model, asio::awaitable<llm::LlmResult<llm::CompletionResponse>> call) {
  co_return co_await std::move(call);
}

}  // namespace

nb::object local_complete(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle options,
                          RaiseText raise_error_text) {
  // Conversion runs before anything is awaited, so a wrong argument raises from the call itself
  // and not from the returned awaitable.
  llm::CompletionRequest request = request_of(messages, options);
  // Kept as its own statement ahead of the move of the model. Inside the kept_call argument list,
  // the unspecified evaluation order could move the pointer away before it is used for this call.
  auto call = model->complete(std::move(request));
  return bridge::to_python_awaitable(kept_call(std::move(model), std::move(call)),
                                     [raise_error_text](llm::LlmResult<llm::CompletionResponse> result) -> nb::object {
                                       // The function passed in must throw: its type does not
                                       // promise it, and the next line takes the response out of
                                       // the result without another check.
                                       if (!result) raise_error_text(result.error().display());
                                       return types::completion_response_to_py(std::move(*result));
                                     });
}

nb::object local_stream(std::shared_ptr<llm::CompletionModel> model, nb::handle messages, nb::handle on_chunk,
                        nb::handle options, RaiseText raise_error_text) {
  // The request is complete before the model is moved into the stream helper, which then delivers
  // chunks through local_chunk_dict and errors through the engine's own raiser.
  llm::CompletionRequest request = request_of(messages, options);
  return providers::stream_into_callback(std::move(model), std::move(request), on_chunk,
                                         providers::CallbackShape{local_chunk_dict, raise_error_text});
}

// The result handler raises the engine's exception on failure and otherwise resolves to None, as a
// successful load has no value to return.
nb::object local_load(std::shared_ptr<llm::LocalModel> local, RaiseText raise_error_text) {
  return bridge::to_python_awaitable(run_load(std::move(local), true),
                                     [raise_error_text](llm::LlmResult<void> result) -> nb::object {
                                       if (!result) raise_error_text(result.error().display());
                                       return nb::none();
                                     });
}

// Takes no error function, unlike local_load, because the handler ignores the result.
nb::object local_unload(std::shared_ptr<llm::LocalModel> local) {
  return bridge::to_python_awaitable(run_load(std::move(local), false), [](llm::LlmResult<void>) -> nb::object {
    return nb::none();  // unloading never fails
  });
}

nb::object local_is_loaded(std::shared_ptr<llm::LocalModel> local) {
  return bridge::to_python_awaitable(run_is_loaded(std::move(local)),
                                     [](bool loaded) -> nb::object { return nb::bool_(loaded); });
}

}  // namespace detail
}  // namespace travik::python::local
