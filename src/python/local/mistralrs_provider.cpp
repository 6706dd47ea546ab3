// Python class MistralRsProvider: the multimodal chat engine shell, with the local chat face.
#include <nanobind/nanobind.h>

#include <memory>

#include "local/shells/mistralrs_provider.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/local/local_chat_face.h"
#include "python/local/local_options.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

namespace core_shells = travik::local::shells;

using PyMistralRsProvider = PyLocalChat<1>;

// Binds the core provider as a Python class whose constructor is written here, while its other
// methods come from the shared local chat face. Construction copies the options record, lets the
// core factory accept or reject it, and stores the provider with its model id. The text table
// gives the face its class name, error raiser and docstrings, so the shared code can raise
// MistralRsError without knowing this class.
constexpr const char* kMistralRsDoc =
    "MistralRsProvider(*, options)\n--\n\n"
    "Local LLM completion provider that runs models on-device; no API key is needed.\n\n"
    "Vision-capable models are configured on the engine side. This build carries no engine for it: every\n"
    "completion, stream and load fails with MistralRsError saying the engine is not available.\n\n"
    "Example:\n"
    "    opts = MistralRsOptions(\"org/model\")\n"
    "    provider = MistralRsProvider(options=opts)\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello\")])";

[[noreturn]] void raise_engine_error(std::string_view text) { bridge::raise_family_error("MistralRsError", text); }

// Entries are matched by position, so swapping two of the strings would still compile and put the
// wrong help on a method.
const LocalChatTexts kTexts = {
    "MistralRsProvider",
    raise_engine_error,
    "Perform a chat completion.\n\n``messages`` is a list of ChatMessage, ``options`` an optional CompletionOptions;\n"
    "returns a CompletionResponse.",
    "Stream a chat completion, calling ``on_chunk`` with a dict for each chunk.",
    "Load the model weights into memory or VRAM. Idempotent.",
    "Drop the loaded model and free its memory or VRAM.",
    "Whether the model is currently loaded.",
    "The model identifier.",
};

}  // namespace

void register_mistralrs_provider(nb::module_& m) {
  nb::class_<PyMistralRsProvider> cls(m, "MistralRsProvider", nb::is_final(), kMistralRsDoc);
  cls.def(
      "__init__",
      [](PyMistralRsProvider* self, nb::handle options) {
        // The native record is moved into the factory below, which leaves the caller's options
        // object as it was.
        core_local::MistralRsOptions record = bridge::arg_instance<PyMistralRsOptions>(options, "options").record;
        auto created = core_shells::MistralRsProvider::from_options(std::move(record));
        if (!created) bridge::raise_family_error("MistralRsError", created.error().display());
        auto provider = std::make_shared<core_shells::MistralRsProvider>(std::move(*created));
        std::string model_id = provider->model_id();
        // nanobind passes raw storage to __init__, hence the placement new. The same shared_ptr is
        // given twice, so both members own one provider.
        new (self) PyMistralRsProvider{provider, provider, std::move(model_id)};
      },
      nb::kw_only(), nb::arg("options").none());
  define_local_chat_face(cls, kTexts);
}

}  // namespace travik::python::local
