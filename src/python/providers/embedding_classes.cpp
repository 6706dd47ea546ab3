// OpenAiEmbeddingModel and OpenAiCompatEmbeddingModel: the standalone embedding classes. A retry
// configuration set with with_retry_config governs their embed calls (decorators::with_own_retry).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "llm/decorators/retry.h"
#include "llm/providers/openai/openai_embedding_model.h"
#include "llm/providers/openai_compat/openai_compat_embedding_model.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/providers/embedding_model.h"
#include "python/providers/http_client_handle.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_options.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

template <class Model>
struct PyEmbeddingClass {
  std::shared_ptr<const Model> model;
};

template <class Model>
const PyEmbeddingClass<Model>& self_of(nb::handle self) {
  return bridge::self_instance<PyEmbeddingClass<Model>>(self);
}

// embed, with_retry_config, http_client, model_id, dimensions, __repr__.
template <class Model>
void define_face(nb::class_<PyEmbeddingClass<Model>>& cls, const char* name) {
  using Py = PyEmbeddingClass<Model>;
  cls.def(
      "embed",
      [](nb::handle self, nb::handle texts) {
        std::vector<std::string> items = texts_arg(texts, "texts");
        auto model = std::const_pointer_cast<llm::EmbeddingModel>(
            std::shared_ptr<const llm::EmbeddingModel>(self_of<Model>(self).model));
        return embed_with_model(llm::decorators::with_own_retry(std::move(model)), std::move(items));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"), "Embed one or more texts.");
  cls.def(
      "with_retry_config",
      [](nb::handle self, nb::handle config) {
        const Py& state = self_of<Model>(self);
        const retry::RetryConfig retry = decorators::retry_config_required(config, "config");
        nb::object object = nb::inst_alloc(nb::type<Py>());
        new (nb::inst_ptr<Py>(object)) Py{state.model->with_retry_config(retry)};
        nb::inst_mark_ready(object);
        return object;
      },
      nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"),
      "Set the provider-level default retry config.");
  cls.def(
      "http_client", [](nb::handle self) { return make_http_client_handle(self_of<Model>(self).model->http_client()); },
      nb::sig("def http_client(self)"), "Return an opaque handle to the underlying HTTP client.");
  bridge::def_getter(cls, "model_id", [](nb::handle self) { return self_of<Model>(self).model->model_id(); }, nullptr);
  bridge::def_getter(
      cls, "dimensions", [](nb::handle self) { return self_of<Model>(self).model->dimensions(); }, nullptr);
  cls.def("__repr__", [name](nb::handle self) {
    const Py& state = self_of<Model>(self);
    return fmt::format("{}(model_id='{}', dimensions={})", name, state.model->model_id(), state.model->dimensions());
  });
  bridge::finish_class(cls);
}

const char* const kOpenAiDoc =
    "OpenAiEmbeddingModel(*, options=None, model=None, dimensions=None)\n--\n\n"
    "An OpenAI embedding model.\n\n"
    "Example::\n\n"
    "    from travik import OpenAiEmbeddingModel, ProviderOptions\n\n"
    "    model = OpenAiEmbeddingModel(options=ProviderOptions(api_key=\"sk-...\"))\n"
    "    response = await model.embed([\"first text\", \"second text\"])";

const char* const kCompatDoc =
    "OpenAiCompatEmbeddingModel(*, config, model, dimensions)\n--\n\n"
    "A generic OpenAI-compatible embedding model.\n\n"
    "Exposed as a free-standing class for parity with the other providers.\n\n"
    "Example::\n\n"
    "    from travik import OpenAiCompatConfig, OpenAiCompatEmbeddingModel\n\n"
    "    config = OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
    "                                api_key=\"\", default_model=\"bge-small\")\n"
    "    model = OpenAiCompatEmbeddingModel(config=config, model=\"bge-small\", dimensions=384)\n"
    "    response = await model.embed([\"hello\"])";

}  // namespace

void register_embedding_classes(nb::module_& m) {
  {
    using Py = PyEmbeddingClass<core_providers::OpenAiEmbeddingModel>;
    nb::class_<Py> cls(m, "OpenAiEmbeddingModel", nb::is_final(), kOpenAiDoc);
    cls.def(
        "__init__",
        [](Py* self, nb::handle options, nb::handle model, nb::handle dimensions) {
          core_providers::ProviderOptions record = provider_options_arg(options, "options");
          std::optional<std::string> model_id = bridge::arg_opt_str(model, "model");
          std::optional<std::uint64_t> count = bridge::arg_opt_u64(dimensions, "dimensions");
          // The `model` argument wins over the options' model, which otherwise names the model.
          if (model_id) record.model = std::move(model_id);
          auto created = core_providers::OpenAiEmbeddingModel::create(std::move(record), count);
          if (!created) bridge::raise_travik_error(created.error());
          new (self) Py{std::move(*created)};
        },
        nb::kw_only(), nb::arg("options").none() = nb::none(), nb::arg("model").none() = nb::none(),
        nb::arg("dimensions").none() = nb::none());
    define_face<core_providers::OpenAiEmbeddingModel>(cls, "OpenAiEmbeddingModel");
  }
  {
    using Py = PyEmbeddingClass<core_providers::OpenAiCompatEmbeddingModel>;
    nb::class_<Py> cls(m, "OpenAiCompatEmbeddingModel", nb::is_final(), kCompatDoc);
    cls.def(
        "__init__",
        [](Py* self, nb::handle config, nb::handle model, nb::handle dimensions) {
          core_providers::OpenAiCompatConfig record = openai_compat_config_arg(config, "config");
          std::string model_id = bridge::arg_str(model, "model");
          const std::uint64_t count = bridge::arg_u64(dimensions, "dimensions");
          new (self)
              Py{core_providers::OpenAiCompatEmbeddingModel::create(std::move(record), std::move(model_id), count)};
        },
        nb::kw_only(), nb::arg("config").none(), nb::arg("model").none(), nb::arg("dimensions").none());
    define_face<core_providers::OpenAiCompatEmbeddingModel>(cls, "OpenAiCompatEmbeddingModel");
  }
}

}  // namespace travik::python::providers
