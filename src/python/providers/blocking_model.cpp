// BlockingCompletionModel: a chat model for code without an asyncio loop. Each call builds the request as the
// asynchronous `complete` does, then waits for the model on the calling thread without the interpreter lock.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>

#include "base/runtime/runtime.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Gives Python code without an event loop a chat model that answers within the call itself. The
// constructor turns a CompletionModel object, Python subclasses included, into the native handle
// that is kept here. A call converts its arguments with the interpreter lock held, waits for the
// model without it, and holds it again to build the response or raise.
struct PyBlockingCompletionModel {
  std::shared_ptr<llm::CompletionModel> model;
};

const char* const kBlockingDoc =
    "BlockingCompletionModel(model)\n--\n\n"
    "Blocking sibling of [`CompletionModel`].\n\n"
    "For code without an asyncio event loop: ``complete`` waits for the answer on the calling thread, which\n"
    "releases the interpreter lock meanwhile. Streaming is not exposed; use the asynchronous API for it.";

}  // namespace

void register_blocking_models(nb::module_& m) {
  using Model = std::shared_ptr<llm::CompletionModel>;
  // downcast runs first only for its check: it names the argument in the TypeError, which
  // to_dyn_model does not do. Its result is dropped by the comma expression.
  bridge::HandleClass<&PyBlockingCompletionModel::model>(m, "BlockingCompletionModel", kBlockingDoc)
      .init([](nb::handle model) { return to_dyn_model((downcast(model, "model"), model)); }, nb::arg("model").none())
      .method(
          "complete",
          [](const Model& model, MessagesParam messages, OptionsParam options) {
            // Reads Python objects such as the tools and response_format, so it has to finish
            // before the lock is released below.
            llm::CompletionRequest request = build_request(std::move(*messages), *options);
            // The lambda's scope bounds the time without the lock: `unlocked` ends when it
            // returns, so the error and response conversions that follow may touch Python again.
            llm::LlmResult<llm::CompletionResponse> result = [&] {
              bridge::Unlocked unlocked;
              return runtime::block_on(run_complete(model, std::move(request)));
            }();
            if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
            return types::completion_response_to_py(std::move(*result));
          },
          nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
          nb::sig("def complete(self, messages, options=None)"),
          "Synchronously perform a chat completion. Blocks the calling thread.")
      .getter(
          "model_id", [](const llm::CompletionModel& model) { return model.model_id(); },
          "The model id reported by the wrapped provider.")
      .repr([](const llm::CompletionModel& model) {
        return fmt::format("BlockingCompletionModel(model_id='{}')", model.model_id());
      });
}

}  // namespace travik::python::providers
