// TractEmbedModel, TractResponse and FastEmbedModel: the Python face of the ONNX embedding engines. Both
// constructors block until the model is loaded, with the interpreter lock released while they wait.
#include "python/local/onnx_models.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "base/debug_text.h"
#include "llm/embedding_response.h"
#include "local/onnx/fast_embed_model.h"
#include "local/onnx/ort_runtime.h"
#include "local/onnx/tract_embed_model.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/record_class.h"
#include "python/bridge/to_py.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/local/embed_options.h"
#include "python/providers/embedding_model.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_onnx = travik::local::onnx;

namespace {

// Exposes two embedding engines to Python as handle classes of the same shape: a constructor that
// blocks while loading, an awaitable embed, and getters for the model id and vector width. Each
// constructor turns its options argument into a native record, runs the once-per-process search
// for the ONNX Runtime library, and only then loads with the interpreter lock released. embed
// converts the texts first, and a second callback turns the outcome into a Python object or a
// family error. One engine's result is wrapped in the struct below, the other's becomes the shared
// embedding response.
struct PyTractResponse {
  core_onnx::TractResponse record;
};

const char* const kTractDoc =
    "TractEmbedModel(*, options=None)\n--\n\n"
    "A local text-embedding model on the pure ONNX engine. It loads the same model catalogue as the ONNX\n"
    "Runtime class, for targets where the ONNX Runtime libraries are not available (such as musl-based Linux\n"
    "systems).\n\n"
    "Example::\n\n"
    "    model = TractEmbedModel(options=TractOptions(model_name=\"BGESmallENV15\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kFastDoc =
    "FastEmbedModel(*, options=None)\n--\n\n"
    "A local ONNX Runtime text-embedding model over the catalogue that also backs ``EmbeddingModel.local``,\n"
    "offered as a standalone class with options of its own.\n\n"
    "Example::\n\n"
    "    model = FastEmbedModel(options=FastEmbedOptions(model_name=\"BGESmallENV15\"))\n"
    "    response = await model.embed([\"hello\", \"world\"])";

const char* const kTractResponseDoc =
    "The result of ``TractEmbedModel.embed``: the embedding vectors and the id of the model that produced\n"
    "them, mirroring the engine's own response. Code that works across backends should prefer the shared\n"
    "``EmbeddingResponse`` returned by ``EmbeddingModel``.";

void register_tract_response(nb::module_& m) {
  using R = core_onnx::TractResponse;
  bridge::RecordClass<PyTractResponse> cls(m, "TractResponse", kTractResponseDoc);
  cls.getter(
         "embeddings", [](const R& r) -> nb::object { return bridge::to_py(r.embeddings); },
         "One L2-normalised vector per input text.")
      .field<&R::model>("model", "The id of the model that produced the embeddings.")
      .repr([](const R& r) {
        // Prints the number of vectors in place of their contents, so a large batch keeps a short
        // repr; two vectors give count=2.
        return fmt::format("TractResponse(model={}, count={})", debug_quoted(r.model), r.embeddings.size());
      })
      .refuse_pickle();
}

// model_id, dimensions and the repr naming both, as every ONNX embedding class reads them.
template <class Cls>
void define_identity(Cls& cls, const char* name) {
  using Model = typename Cls::CoreType;
  // The id is copied into an owned string and the width cast to a fixed integer type, so both
  // engines use the same conversions whatever their accessors return.
  cls.getter(
         "model_id", [](const Model& model) { return std::string(model.model_id()); },
         "The model identifier (a Hugging Face repository id).")
      .getter(
          "dimensions", [](const Model& model) { return static_cast<std::uint64_t>(model.dimensions()); },
          "The width of the produced vectors.")
      .repr([name](const Model& model) {
        // The lambda keeps name as a bare pointer, so it must outlive the class; both callers pass
        // string literals.
        return fmt::format("{}(model_id='{}', dimensions={})", name, model.model_id(), model.dimensions());
      });
  bridge::refuse_pickle(cls);
}

// The constructor's order matters: options are read and the library hint is set with the lock
// held, the load runs without it, and errors are raised once it is held again.
void register_tract_model(nb::module_& m) {
  bridge::HandleClass<&PyTractEmbedModel::model> cls(m, "TractEmbedModel", kTractDoc);
  cls.init(
      [](nb::handle options) {
        core_onnx::OnnxEmbedOptions record = options_arg<PyTractOptions>(options, "options");
        prepare_onnx_runtime();
        // Declared outside the block so that it outlives the unlocked scope. The empty Init error
        // only fills the slot until from_options assigns the real outcome.
        Result<std::shared_ptr<core_onnx::TractEmbedModel>, core_onnx::TractError> built =
            fail(core_onnx::TractError(core_onnx::TractError::Kind::Init, ""));
        {
          // No Python object may be touched before the closing brace takes the lock back; record
          // is already native, so the load needs none.
          bridge::Unlocked unlocked;  // downloads and the graph load wait here
          built = core_onnx::TractEmbedModel::from_options(std::move(record));
        }
        if (!built) bridge::raise_family_error("TractError", built.error().display());
        return std::move(*built);
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.awaitable(
      "embed",
      [](const std::shared_ptr<core_onnx::TractEmbedModel>& model, nb::handle texts) {
        // The texts become native values before the engine's coroutine is created, so the
        // coroutine does not read the Python list.
        return model->embed(providers::texts_arg(texts, "texts"));
      },
      [](Result<core_onnx::TractResponse, core_onnx::TractError> result) -> nb::object {
        if (!result) bridge::raise_family_error("TractError", result.error().display());
        // The response is moved into the Python object as it is; its vectors are converted when
        // embeddings is read, and again on each further read.
        return nb::cast(PyTractResponse{std::move(*result)});
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"),
      "Embed one or more texts (a list of str); resolves to a TractResponse with the vectors and model id.");
  define_identity(cls, "TractEmbedModel");
}

// Loading goes through build_fast_embed_model, which sets the library hint and releases the lock
// itself, so this constructor does neither.
void register_fast_model(nb::module_& m) {
  bridge::HandleClass<&PyFastEmbedModel::model> cls(m, "FastEmbedModel", kFastDoc);
  cls.init(
      [](nb::handle options) {
        core_onnx::OnnxEmbedOptions record = options_arg<PyFastEmbedOptions>(options, "options");
        auto built = build_fast_embed_model(std::move(record));
        if (!built) bridge::raise_family_error("FastEmbedError", built.error().display());
        return std::move(*built);
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.awaitable(
      "embed",
      [](const std::shared_ptr<core_onnx::FastEmbedModel>& model, nb::handle texts) {
        return model->embed(providers::texts_arg(texts, "texts"));
      },
      [](llm::LlmResult<llm::EmbeddingResponse> result) -> nb::object {
        // embed fails with the general LLM error type, yet it is raised under the same class as a
        // failed construction, so callers need to catch just one.
        if (!result) bridge::raise_family_error("FastEmbedError", result.error().display());
        return providers::embedding_response_to_py(std::move(*result));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"),
      "Embed one or more texts (a list of str); resolves to an EmbeddingResponse with embeddings, model and "
      "usage.");
  define_identity(cls, "FastEmbedModel");
}

}  // namespace

// Searches the wheel's capi directory and passes the first matching file to the engines. Finding
// nothing is no error: the hint stays unset and the search is not repeated.
void prepare_onnx_runtime() {
  static std::once_flag once;
  // A normal return, early ones included, marks the flag as done. An exception from the import
  // system leaves it unset, so the next call tries again.
  std::call_once(once, [] {
    // The onnxruntime wheel's library, found without importing the package.
    nb::object spec = nb::module_::import_("importlib.util").attr("find_spec")("onnxruntime");
    // find_spec gives None when no such package is installed.
    if (spec.is_none()) return;
    nb::object locations = spec.attr("submodule_search_locations");
    // A plain module, unlike a package, has no search locations.
    if (locations.is_none()) return;
    for (nb::handle location : locations) {
      std::error_code ec;
      const std::filesystem::path capi = std::filesystem::path(nb::cast<std::string>(nb::str(location))) / "capi";
      // With the error_code overload, a missing or unreadable capi directory gives an empty range,
      // and the loop moves on to the next location.
      for (const auto& entry : std::filesystem::directory_iterator(capi, ec)) {
        const std::string name = entry.path().filename().string();
        // A prefix test, so that names with a version suffix match too: libonnxruntime.so.1
        // passes, libonnxruntime_providers_shared.so does not.
        if (name.starts_with("libonnxruntime.so")) {
          core_onnx::set_runtime_library_hint(entry.path());
          return;
        }
      }
    }
  });
}

Result<std::shared_ptr<core_onnx::FastEmbedModel>, core_onnx::FastEmbedError> build_fast_embed_model(
    core_onnx::OnnxEmbedOptions options) {
  // This calls into Python, so it must run before the lock is released on the next line.
  prepare_onnx_runtime();
  bridge::Unlocked unlocked;  // downloads and the session load wait here
  // The result is built before unlocked is destroyed, so the caller receives it with the lock held
  // again.
  return core_onnx::FastEmbedModel::from_options(std::move(options));
}

void register_onnx_models(nb::module_& m) {
  // embed casts its result to this class, so it has to be registered before the first embed call
  // completes.
  register_tract_response(m);
  register_tract_model(m);
  register_fast_model(m);
}

}  // namespace travik::python::local
