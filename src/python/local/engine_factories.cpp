// The factories that build a local engine behind a class of another family: EmbeddingModel.local (the ONNX
// embedding catalogue) and Transcription.whispercpp. They are the local engines' code, so they live here and
// are defined on those classes once the classes exist.
#include <nanobind/stl/string.h>

#include <memory>
#include <string_view>
#include <utility>

#include "local/shells/whisper_transcription.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/typed_call.h"
#include "python/compute/transcription.h"
#include "python/families.h"
#include "python/local/embed_options.h"
#include "python/local/onnx_models.h"
#include "python/local/shell_options.h"
#include "python/providers/embedding_model.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace {

namespace core_shells = travik::local::shells;

void define_embedding_local(nb::class_<providers::PyEmbeddingModel>& cls) {
  bridge::def_function(
      cls, "local",
      [](bridge::Via<&options_arg<PyEmbedOptions>> options) {
        auto built = build_fast_embed_model(std::move(*options));
        if (!built) bridge::raise_runtime_error(std::string_view(built.error().display()));
        return providers::create_embedding_model_object(std::move(*built));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig("def local(*, options=None)"),
      "Create a local ONNX Runtime embedding model from the embedding catalogue (default \"BGESmallENV15\").\n\n"
      "Args:\n    options: Optional EmbedOptions (model_name, cache_dir, max_batch_size, show_download_progress).");
}

void define_transcription_whispercpp(nb::class_<compute::PyTranscription>& cls) {
  cls.def_static(
      "whispercpp",
      [](nb::handle options) {
        core_shells::WhisperOptions record;
        if (!options.is_none()) record = bridge::arg_instance<PyWhisperOptions>(options, "options").record;
        // The checks need no engine and never wait, so they run here on the calling thread.
        auto provider = core_shells::WhisperCppProvider::from_options(std::move(record));
        if (!provider) bridge::raise_runtime_error(provider.error().display());
        auto backend = std::make_shared<core_shells::WhisperCppBackend>(std::move(*provider));
        return compute::wrap_transcription(std::make_shared<core_shells::WhisperTranscription>(std::move(backend)));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none(), nb::sig("def whispercpp(*, options=None)"),
      "Speech-to-text on the local whisper.cpp backend.\n\n"
      "``options`` is a ``WhisperOptions``. This build carries no whisper.cpp engine: transcriptions that pass the\n"
      "backend's checks fail with its engine-not-available error.");
}

}  // namespace

void register_engine_factories(nb::module_& /*m*/) {
  auto embedding = nb::borrow<nb::class_<providers::PyEmbeddingModel>>(nb::type<providers::PyEmbeddingModel>());
  define_embedding_local(embedding);
  auto transcription = nb::borrow<nb::class_<compute::PyTranscription>>(nb::type<compute::PyTranscription>());
  define_transcription_whispercpp(transcription);
}

}  // namespace travik::python::local
