// CandleEmbedModel: local sentence embeddings from a hub repository, run by the BERT encoder on the CPU.
// Construction loads the model with the interpreter lock released while it waits (the download may be served
// by Python code in this process); the other methods are awaitables on the bridge runtime.
#include "python/local/candle_embed_model.h"

#include "python/bridge/errors.h"

#include <filesystem>

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>

#include "base/runtime/runtime.h"
#include "llm/embedding_response.h"
#include "local/bert/candle_embed.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/blocking_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/providers/embedding_model.h"
#include "python/local/embed_options.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_bert = travik::local::bert;

namespace {

// Exposes the BERT embedding engine to Python as a class with a blocking constructor and awaitable
// methods. The constructor turns the Python options into the library's options, waits for the
// model to be built and keeps it as a shared pointer. Each awaitable is a pair of functions: the
// first starts the library operation, the second turns its outcome into a Python object. Failures
// of construction, embed and load all go through raise_candle and surface as CandleEmbedError.
const char* const kDoc =
    "CandleEmbedModel(*, options=None)\n--\n\n"
    "A local text embedding model that runs fully on-device; no API key. Construction downloads the model's "
    "config.json, tokenizer.json and model.safetensors and loads them before it returns.\n\n"
    "Example::\n\n"
    "    model = CandleEmbedModel(options=CandleEmbedOptions(model_id=\"BAAI/bge-small-en-v1.5\"))\n"
    "    response = await model.embed([\"Hello\", \"world\"])";

core_bert::CandleEmbedOptions candle_options(nb::handle value) {
  CandleEmbedOptionsRecord given = options_arg<PyCandleEmbedOptions>(value, "options");
  // The values are matched to the library's fields by position, so this list must follow the
  // declaration order there. The cache directory starts out unset.
  core_bert::CandleEmbedOptions options{given.model_id, given.device, given.revision, std::nullopt};
  // The directory is set only when the caller gave one; otherwise it stays nullopt, and the
  // library can tell "not given" from a real path.
  if (given.cache_dir) options.cache_dir = std::filesystem::path(*given.cache_dir);
  return options;
}

// Callers dereference their result right after the error check, so this has to leave by exception.
void raise_candle(const std::string& text) { bridge::raise_family_error("CandleEmbedError", text); }

}  // namespace

void register_candle_embed(nb::module_& m) {
  using Model = std::shared_ptr<core_bert::CandleEmbedModel>;
  bridge::HandleClass<&PyCandleEmbedModel::model> cls(m, "CandleEmbedModel", kDoc);
  cls.init(
      [](nb::handle options) {
        // Reading the options touches Python objects, so it is done before the interpreter lock is
        // released.
        core_bert::CandleEmbedOptions record = candle_options(options);
        // The lambda limits how long the lock is released: Unlocked is destroyed when it returns,
        // so the lock is held again before an error is raised or the object is finished. Inside it
        // only the library's own options record is used, no Python object.
        core_bert::CandleEmbedResult<Model> built = [&] {
          // Downloads and file work wait here: the interpreter lock is free meanwhile.
          bridge::Unlocked unlocked;
          return runtime::block_on(core_bert::CandleEmbedModel::from_options(std::move(record)));
        }();
        if (!built) raise_candle(built.error().display());
        // The shared pointer is moved out of the result and becomes what the Python object holds.
        return std::move(*built);
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.getter(
         "model_id", [](const core_bert::CandleEmbedModel& model) { return model.model_id(); },
         "The model identifier (a Hugging Face repository id).")
      .getter(
          "dimensions", [](const core_bert::CandleEmbedModel& model) { return model.dimensions(); },
          "The width of the produced vectors.");
  // The Python list is read in the first function, when the operation is started, so the library
  // works on converted texts. The second function has a finished result and only has to raise or
  // convert it.
  cls.awaitable(
         "embed",
         [](const Model& model, nb::handle texts) { return model->embed(providers::texts_arg(texts, "texts")); },
         [](llm::LlmResult<llm::EmbeddingResponse> result) -> nb::object {
           if (!result) raise_candle(result.error().display());
           return providers::embedding_response_to_py(std::move(*result));
         },
         nb::arg("texts").none(), nb::sig("def embed(self, texts)"),
         "Embed one or more texts given as a list of strings; returns an EmbeddingResponse with embeddings, model "
         "and usage.")
      .awaitable(
          "load", [](const Model& model) { return model->ensure_loaded_engine(); },
          [](core_bert::CandleEmbedResult<void> result) -> nb::object {
            // A successful load carries no value, so the error check is all there is to do before
            // returning None.
            if (!result) raise_candle(result.error().display());
            return nb::none();
          },
          nb::sig("def load(self)"), "Load the model weights into memory (idempotent).")
      .awaitable(
          "unload", [](const Model& model) { return model->unload(); },
          [](llm::LlmResult<void>) -> nb::object { return nb::none(); }, nb::sig("def unload(self)"),
          "Drop the loaded model and free its memory.")
      .awaitable(
          "is_loaded", [](const Model& model) { return model->is_loaded(); },
          [](bool loaded) -> nb::object { return nb::bool_(loaded); }, nb::sig("def is_loaded(self)"),
          "Whether the model is currently loaded.")
      .repr([](const core_bert::CandleEmbedModel& model) {
        // For a model id of org/m and 384 dimensions this gives CandleEmbedModel(model_id='org/m',
        // dimensions=384). The quotes are literal text, and the id is not escaped.
        return fmt::format("CandleEmbedModel(model_id='{}', dimensions={})", model.model_id(), model.dimensions());
      });
}

}  // namespace travik::python::local
