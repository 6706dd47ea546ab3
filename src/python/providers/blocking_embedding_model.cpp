// BlockingEmbeddingModel: an embedding model for code without an asyncio loop. `embed` waits for the model on
// the calling thread without the interpreter lock.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>

#include "base/runtime/runtime.h"
#include "llm/embedding_response.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/providers/embedding_model.h"
#include "python/providers/embedding_response.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

struct PyBlockingEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> run_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                                  std::vector<std::string> texts) {
  co_return co_await model->embed(std::move(texts));
}

const PyBlockingEmbeddingModel& self_of(nb::handle self) {
  return bridge::self_instance<PyBlockingEmbeddingModel>(self);
}

}  // namespace

void register_blocking_embedding_model(nb::module_& m) {
  nb::class_<PyBlockingEmbeddingModel> cls(m, "BlockingEmbeddingModel", nb::is_final(),
                                           "BlockingEmbeddingModel(model)\n--\n\n"
                                           "Blocking sibling of [`EmbeddingModel`].");
  cls.def(
      "__init__",
      [](PyBlockingEmbeddingModel* self, nb::handle model) {
        PyEmbeddingModel& state = embedding_model_downcast(model, "model");
        std::shared_ptr<llm::EmbeddingModel> inner;
        {
          bridge::SharedBorrow borrow(state.borrow);
          inner = state.inner;
        }
        if (!inner) {
          bridge::raise_value_error("BlockingEmbeddingModel: source EmbeddingModel has no inner provider");
        }
        new (self) PyBlockingEmbeddingModel{std::move(inner)};
      },
      nb::arg("model").none());
  cls.def(
      "embed",
      [](nb::handle self, nb::handle texts) {
        std::shared_ptr<llm::EmbeddingModel> model = self_of(self).model;
        std::vector<std::string> items = texts_arg(texts, "texts");
        llm::LlmResult<llm::EmbeddingResponse> result = [&] {
          nb::gil_scoped_release unlocked;
          return runtime::block_on(run_embed(std::move(model), std::move(items)));
        }();
        if (!result) bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
        return embedding_response_to_py(std::move(*result));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"), "Synchronously embed a list of texts.");
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return self_of(self).model->model_id(); },
      "The model id reported by the wrapped embedding provider.");
  bridge::def_getter(
      cls, "dimensions", [](nb::handle self) { return self_of(self).model->dimensions(); }, "Output dimensionality.");
  cls.def("__repr__", [](nb::handle self) {
    const PyBlockingEmbeddingModel& state = self_of(self);
    return fmt::format("BlockingEmbeddingModel(model_id='{}', dimensions={})", state.model->model_id(),
                       state.model->dimensions());
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::providers
