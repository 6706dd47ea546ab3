// RetryEmbeddingModel: the retry decorator over the native model of a Python EmbeddingModel, with embed,
// model_id, dimensions and the text form. The retries and their waits run on the bridge runtime.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "llm/decorators/retry.h"
#include "llm/embedding_response.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/borrow.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/decorators/configs.h"
#include "python/decorators/embedding_source.h"
#include "python/decorators/model_surface.h"
#include "python/families.h"
#include "python/providers/embedding_model.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

struct PyRetryEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

const char* const kRetryEmbeddingModelDoc =
    "RetryEmbeddingModel(model, config=None)\n--\n\n"
    "An embedding-model decorator that retries transient failures (rate limit, time-out, 5xx) with exponential\n"
    "back-off, around any embedding model: built-in, or a Python subclass of `EmbeddingModel` that holds one.";

}  // namespace

// The native model an EmbeddingModel argument carries; `owner` names the class in the error when it has none.
std::shared_ptr<llm::EmbeddingModel> inner_embedding_model(nb::handle model, const char* owner) {
  providers::PyEmbeddingModel& state = providers::embedding_model_downcast(model, "model");
  std::shared_ptr<llm::EmbeddingModel> inner = bridge::shared_copy(state.borrow, state.inner);
  if (!inner) {
    bridge::raise_value_error(fmt::format("{}: source EmbeddingModel has no inner provider", owner));
  }
  return inner;
}

void register_retry_embedding_model(nb::module_& m) {
  bridge::HandleClass<&PyRetryEmbeddingModel::model> cls(m, "RetryEmbeddingModel", kRetryEmbeddingModelDoc);
  cls.init(
      [](nb::handle model, nb::handle config) {
        providers::embedding_model_downcast(model, "model");
        retry::RetryConfig record = retry_config_arg(config, "config");
        auto inner = inner_embedding_model(model, "RetryEmbeddingModel");
        return std::make_shared<llm::decorators::RetryEmbeddingModel>(std::move(inner), record);
      },
      nb::arg("model").none(), nb::arg("config").none() = nb::none());
  def_embedding_surface(cls, "RetryEmbeddingModel", "Embed a list of texts with retries on transient failures.");
}

}  // namespace travik::python::decorators
