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
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/families.h"
#include "python/providers/embedding_model.h"
#include "python/providers/openai_compat_config.h"
#include "python/providers/provider_face.h"
#include "python/providers/provider_options.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

// Two standalone embedding classes share one template: a struct that holds a shared pointer to a
// const core model, and a function that binds the same set of Python members for either model
// type. Each class registers its own constructor first, which turns Python arguments into a core
// model, and then takes the shared members. An embed call converts the texts, wraps the model with
// its own retry configuration and passes both to embed_with_model, which returns the Python
// awaitable.
template <class Model>
struct PyEmbeddingClass {
  std::shared_ptr<const Model> model;
};

template <class Model>
using Cls = bridge::HandleClass<&PyEmbeddingClass<Model>::model>;

// embed, with_retry_config, http_client, model_id, dimensions, __repr__.
template <class Model>
void define_face(Cls<Model>& cls, const char* name) {
  // Bound as a lambda over the shared pointer rather than a plain reference, because the pending
  // call needs ownership of the model and not just access to it.
  cls.method(
      "embed",
      [](const std::shared_ptr<const Model>& model, bridge::Via<&texts_arg> texts) {
        // The handle keeps a pointer to const, while embed_with_model takes a mutable base
        // pointer. The inner conversion goes to the base class first, then the cast drops const;
        // both steps share ownership and copy no model.
        auto shared = std::const_pointer_cast<llm::EmbeddingModel>(std::shared_ptr<const llm::EmbeddingModel>(model));
        return embed_with_model(llm::decorators::with_own_retry(std::move(shared)), std::move(*texts));
      },
      bridge::args_first,  // a bad argument is named before a bad receiver
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"), "Embed one or more texts.");
  define_retry_and_client(cls);
  cls.getter("model_id", [](const Model& model) { return model.model_id(); })
      .getter("dimensions", [](const Model& model) { return model.dimensions(); })
      .repr([name](const Model& model) {
        // The lambda keeps only the pointer in name, so callers must pass a string that outlives
        // the class, such as a literal. A compat model with id bge-small and 384 dimensions prints
        // as OpenAiCompatEmbeddingModel(model_id='bge-small', dimensions=384).
        return fmt::format("{}(model_id='{}', dimensions={})", name, model.model_id(), model.dimensions());
      });
}

// Python reads the part before the "--" line as the signature shown by inspect and help, so keep
// it in step with the arguments given to init.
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
  using OpenAi = core_providers::OpenAiEmbeddingModel;
  Cls<OpenAi> open_ai(m, "OpenAiEmbeddingModel", kOpenAiDoc);
  // The same converter backs EmbeddingModel.openai(), so both ways of building the model treat
  // their arguments alike.
  open_ai.init(&openai_embedding_model_arg, nb::kw_only(), nb::arg("options").none() = nb::none(),
               nb::arg("model").none() = nb::none(), nb::arg("dimensions").none() = nb::none());
  define_face<OpenAi>(open_ai, "OpenAiEmbeddingModel");

  using Compat = core_providers::OpenAiCompatEmbeddingModel;
  Cls<Compat> compat(m, "OpenAiCompatEmbeddingModel", kCompatDoc);
  // None of the three arguments has a default, so leaving one out is an error. Marking them none()
  // lets an explicit None through to the converters, which know the argument's name.
  compat.init(
      [](nb::handle config, nb::handle model, nb::handle dimensions) {
        // The conversions run in the order of the signature, so when several arguments are bad the
        // first one is reported.
        core_providers::OpenAiCompatConfig record = openai_compat_config_arg(config, "config");
        std::string model_id = bridge::arg_str(model, "model");
        const std::uint64_t count = bridge::arg_u64(dimensions, "dimensions");
        return Compat::create(std::move(record), std::move(model_id), count);
      },
      nb::kw_only(), nb::arg("config").none(), nb::arg("model").none(), nb::arg("dimensions").none());
  define_face<Compat>(compat, "OpenAiCompatEmbeddingModel");
}

}  // namespace travik::python::providers
