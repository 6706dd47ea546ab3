// The Python EmbeddingModel (factories, embed, identity, the base class of Python embedding models) and
// EmbeddingResponse.
#include "python/providers/embedding_model.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <utility>

#include "llm/embedding_response.h"
#include "llm/providers/openai/openai_embedding_model.h"
#include "llm/providers/openai_compat/openai_compat_embedding_model.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/providers/embedding_response.h"
#include "python/providers/provider_options.h"
#include "python/providers/remote_families.h"
#include "python/providers/subclass_embedding_model.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

namespace core_providers = travik::llm::providers;

// Behind the Python EmbeddingModel is a state that holds either a core model in `inner`, put there
// by a factory, or the configuration and dimensions that __init__ recorded for a Python subclass.
// Readers check `inner` first and fall back to the recorded values. Calls to embed on a
// factory-made model run as a coroutine whose result becomes a Python response or exception. When
// C++ code needs a model from a Python object, to_dyn_embedding_model returns `inner` itself or
// builds an adapter around the object.
std::string embedding_model_id_of(const PyEmbeddingModel& state) {
  if (state.inner) return state.inner->model_id();
  if (state.config && state.config->model_id) return *state.config->model_id;
  return {};
}

// A subclass that gave no dimensions reports 0, the same as one that passed 0 explicitly.
std::uint64_t dimensions_of(const PyEmbeddingModel& state) {
  if (state.inner) return state.inner->dimensions();
  return state.dimensions.value_or(0);
}

// Shared end of the preset factories: a failed creation becomes a Python exception, and a
// successful one is moved into a new object. The raise must not return, because the next line
// dereferences the result.
nb::object wrap_created(llm::LlmResult<std::shared_ptr<core_providers::OpenAiCompatEmbeddingModel>> created) {
  if (!created) bridge::raise_travik_error(created.error());
  return create_embedding_model_object(std::move(*created));
}

const char* const kEmbeddingModelDoc =
    "EmbeddingModel(*_args, **_kwargs)\n--\n\n"
    "A text embedding model.\n\n"
    "Build one with a factory (``EmbeddingModel.openai()``, ``EmbeddingModel.cohere()``, ...) and await\n"
    "``embed``, or subclass it: call the base ``__init__`` with ``model_id`` and ``dimensions`` and implement\n"
    "``async def embed(self, texts)`` returning an EmbeddingResponse or a dict with \"embeddings\", \"model\"\n"
    "and \"metadata\".";

// `sig` is a literal: nanobind keeps pointing at it.
void def_preset_factory(nb::class_<PyEmbeddingModel>& cls, const char* name, const char* service, const char* sig,
                        const char* doc) {
  // The lambda captures the service pointer, not a copy of its text, and lives as long as the
  // function does, so service has to be a literal just like sig.
  bridge::def_function(
      cls, name,
      [service](bridge::Via<&provider_options_arg> options) {
        return wrap_created(core_providers::OpenAiCompatEmbeddingModel::from_preset(service, std::move(*options)));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig(sig), doc);
}

void define_factories(nb::class_<PyEmbeddingModel>& cls) {
  // The arguments arrive as raw handles, so openai_embedding_model_arg does the conversion and
  // names the argument at fault.
  cls.def_static(
      "openai",
      [](nb::handle options, nb::handle model, nb::handle dimensions) {
        return create_embedding_model_object(openai_embedding_model_arg(options, model, dimensions));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("dimensions").none() = nb::none(), nb::sig("def openai(*, options=None, model=None, dimensions=None)"),
      "Create an OpenAI embedding model.\n\nArgs:\n    options: Optional ProviderOptions (api_key, model, base_url).\n"
      "    model: The embedding model id (default \"text-embedding-3-small\").\n    dimensions: The length of "
      "the vectors (default 1536).");
  // The first string is the Python method name and the second the preset key; they happen to match
  // but serve different purposes. Unlike openai(), the preset factories accept only options, with
  // no separate model or dimensions argument.
  def_preset_factory(cls, "together", "together", "def together(*, options=None)",
                     "Create a Together AI embedding model (default "
                     "togethercomputer/m2-bert-80M-8k-retrieval, 768 dimensions).");
  def_preset_factory(cls, "cohere", "cohere", "def cohere(*, options=None)",
                     "Create a Cohere embedding model (default embed-v4.0, 1024 dimensions).");
  def_preset_factory(cls, "fireworks", "fireworks", "def fireworks(*, options=None)",
                     "Create a Fireworks AI embedding model (default nomic-ai/nomic-embed-text-v1.5, 768 "
                     "dimensions).");
}

void define_methods(bridge::RecordClass<PyEmbeddingModel>& cls) {
  cls.mutator(
      "__init__",
      [](PyEmbeddingModel& state, std::optional<std::string> model_id, std::optional<std::uint64_t> dimensions,
         std::optional<std::string> base_url, bridge::Via<&model_prices_arg> pricing,
         std::optional<std::uint64_t> vram_estimate_bytes) {
        if (state.inner) return;  // a factory-made model keeps what it is
        state.dimensions = dimensions;
        // The whole configuration is replaced, not merged: a second __init__ call that leaves out
        // base_url clears the one set before.
        state.config =
            EmbeddingModelConfig{std::move(model_id), std::move(base_url), std::move(*pricing), vram_estimate_bytes};
      },
      nb::kw_only(), nb::arg("model_id").none() = nb::none(), nb::arg("dimensions").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none());
  cls.method(
      "embed",
      [](const PyEmbeddingModel& state, bridge::Via<&texts_arg> texts) {
        // Python finds a subclass's own embed before this one, so a missing `inner` here means
        // that the subclass has no override, that it called the base method, or that the base
        // class was instantiated directly.
        if (!state.inner) bridge::raise_not_implemented("subclass must override embed()");
        return embed_with_model(state.inner, std::move(*texts));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"), "Embed one or more texts.");
  cls.getter("model_id", embedding_model_id_of, "The model id.")
      .getter("dimensions", dimensions_of, "The length of the vectors the model returns.")
      .repr([](const PyEmbeddingModel& state) {
        return fmt::format("EmbeddingModel(model_id='{}', dimensions={})", embedding_model_id_of(state),
                           dimensions_of(state));
      });
}

}  // namespace

// Builds the Python object around an existing core model without running __init__, so only `inner`
// is filled in.
nb::object create_embedding_model_object(std::shared_ptr<llm::EmbeddingModel> inner) {
  // inst_alloc reserves the instance but constructs no C++ value in it, which is why the placement
  // new must come before any use of the state.
  nb::object object = nb::inst_alloc(nb::type<PyEmbeddingModel>());
  auto* state = new (nb::inst_ptr<PyEmbeddingModel>(object)) PyEmbeddingModel();
  state->inner = std::move(inner);
  // Tells nanobind that the value is constructed and must be destroyed with the object. It comes
  // after construction, since marking earlier would let a destructor run on raw storage if
  // construction threw.
  nb::inst_mark_ready(object);
  return object;
}

// The result is a reference to the object's state, not a copy, so the caller must keep the Python
// object alive while using it.
PyEmbeddingModel& embedding_model_downcast(nb::handle object, const char* argument) {
  return bridge::base_instance<PyEmbeddingModel>(object, argument, &PyEmbeddingModel::fresh);
}

// A factory-made object yields its own core model, shared. For others the id and dimensions are
// read once, here, and given to the adapter: __init__(model_id="m", dimensions=3) gives "m" and 3,
// while a subclass that set neither gives "subclass" and 0, although its model_id getter returns
// an empty string.
std::shared_ptr<llm::EmbeddingModel> to_dyn_embedding_model(nb::handle object) {
  PyEmbeddingModel& state = embedding_model_downcast(object, nullptr);
  // Taken before the first read and held until return, so it covers the reads of inner, config and
  // dimensions.
  bridge::SharedBorrow borrow(state.borrow);
  if (state.inner) return state.inner;
  std::string model_id = state.config && state.config->model_id ? *state.config->model_id : "subclass";
  return make_subclass_embedding_model(std::move(model_id), state.dimensions.value_or(0), object);
}

// An explicit model argument wins over the one in options: with options.model "a" and model "b"
// the record carries "b", while model=None leaves "a" in place.
std::shared_ptr<core_providers::OpenAiEmbeddingModel> openai_embedding_model_arg(nb::handle options, nb::handle model,
                                                                                 nb::handle dimensions) {
  core_providers::ProviderOptions record = provider_options_arg(options, "options");
  std::optional<std::string> model_id = bridge::arg_opt_str(model, "model");
  std::optional<std::uint64_t> count = bridge::arg_opt_u64(dimensions, "dimensions");
  // The declared dimensions are what the vectors will be (requested from the service where it takes
  // "dimensions", checked on every reply).
  if (model_id) record.model = std::move(model_id);
  // When dimensions is None, count stays empty rather than 0, which leaves the choice of length to
  // create.
  auto created = core_providers::OpenAiEmbeddingModel::create(std::move(record), count);
  if (!created) bridge::raise_travik_error(created.error());
  return std::move(*created);
}

std::vector<std::string> texts_arg(nb::handle value, const char* name) { return bridge::arg_str_list(value, name); }

// Both parameters are taken by value so that they move into the coroutine frame. The coroutine
// outlives the call that started it, and references would dangle once embed_with_model returned.
asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> run_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                                  std::vector<std::string> texts) {
  co_return co_await model->embed(std::move(texts));
}

nb::object embed_with_model(std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts) {
  // The lambda receives the finished result, so a service failure is raised from the awaitable and
  // not from the embed call itself.
  return bridge::to_python_awaitable(
      run_embed(std::move(model), std::move(texts)), [](llm::LlmResult<llm::EmbeddingResponse> result) -> nb::object {
        if (!result) {
          // Must not return, since the success path below dereferences the result.
          bridge::raise_binding_error(bridge::BindingError::from_travik_error(result.error()));
        }
        return embedding_response_to_py(std::move(*result));
      });
}

// Registers the response type along with the model, and before it, because embed resolves to that
// type.
void register_embedding_model(nb::module_& m) {
  register_embedding_response(m);
  bridge::RecordClass<PyEmbeddingModel> cls(m, "EmbeddingModel", kEmbeddingModelDoc, bridge::Subclassable{});
  define_methods(cls);
  define_factories(cls);
}

}  // namespace travik::python::providers
