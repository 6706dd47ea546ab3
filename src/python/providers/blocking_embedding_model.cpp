// BlockingEmbeddingModel: an embedding model for code without an asyncio loop. `embed` waits for the model on
// the calling thread without the interpreter lock.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>

#include "base/runtime/runtime.h"
#include "llm/embedding_response.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/unlocked.h"
#include "python/decorators/embedding_source.h"
#include "python/providers/embedding_model.h"
#include "python/providers/embedding_response.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Wraps a shared embedding model so that plain synchronous code can call it. The constructor takes
// the model out of the given Python object, and `embed` runs the asynchronous call to its end on
// the calling thread. The C++ wait happens without the interpreter lock, while converting
// arguments, raising errors and building the response happen with it.
struct PyBlockingEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

}  // namespace

void register_blocking_embedding_model(nb::module_& m) {
  using Model = std::shared_ptr<llm::EmbeddingModel>;
  // The object holds a shared_ptr, so the model lives at least as long as this wrapper.
  bridge::HandleClass<&PyBlockingEmbeddingModel::model>(m, "BlockingEmbeddingModel",
                                                        "BlockingEmbeddingModel(model)\n--\n\n"
                                                        "Blocking sibling of [`EmbeddingModel`].")
      .init([](nb::handle model) { return decorators::inner_embedding_model(model, "BlockingEmbeddingModel"); },
            nb::arg("model").none())
      .method(
          "embed",
          [](const Model& model, bridge::Via<&texts_arg> texts) {
            llm::LlmResult<llm::EmbeddingResponse> result = [&] {
              // Other Python threads can run during the wait. If the lock were kept, an embedding
              // that needs it to finish would block forever.
              bridge::Unlocked unlocked;
              // The texts are already C++ data here, so moving them in touches no Python object.
              return runtime::block_on(run_embed(model, std::move(*texts)));
            }();
            // The inner lambda has returned, so the lock is held again before an exception is
            // raised or the response is converted.
            if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
            return embedding_response_to_py(std::move(*result));
          },
          nb::arg("texts").none(), nb::sig("def embed(self, texts)"), "Synchronously embed a list of texts.")
      .getter(
          "model_id", [](const llm::EmbeddingModel& model) { return model.model_id(); },
          "The model id reported by the wrapped embedding provider.")
      .getter(
          "dimensions", [](const llm::EmbeddingModel& model) { return model.dimensions(); }, "Output dimensionality.")
      .repr([](const llm::EmbeddingModel& model) {
        return fmt::format("BlockingEmbeddingModel(model_id='{}', dimensions={})", model.model_id(),
                           model.dimensions());
      });
}

}  // namespace travik::python::providers
