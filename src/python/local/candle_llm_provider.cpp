// Python classes CandleLlmProvider and CandleInferenceResult: the tensor-library LLM engine with the local
// chat face. The object holds two engine providers built from the same options: completions and streams
// load into the adapter's one, load/unload/is_loaded act on the other.
#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <memory>

#include "base/float_text.h"
#include "local/tensor_llm/completion_adapter.h"
#include "local/tensor_llm/provider.h"
#include "python/bridge/args.h"
#include "python/bridge/errors.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/local/local_chat_face.h"
#include "python/local/local_options.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

namespace core_tensor_llm = travik::local::tensor_llm;

using PyCandleLlmProvider = PyLocalChat<2>;

// Turns one options argument into a ready chat provider for Python. The constructor converts the
// options, creates the engines through provider_or_raise and stores them with the model id in the
// object on which define_local_chat_face puts the methods. That face takes its docstrings and its
// way of raising engine errors from kTexts. CandleInferenceResult is separate: a plain record of
// four values that Python code can build by keyword.
struct CandleResultRecord {
  std::string content;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double total_time_secs = 0.0;
};
// This wrapper is the type bound to Python, while the field pointers and the repr below work on
// the record inside it.
struct PyCandleInferenceResult {
  CandleResultRecord record;
};

// CPython reads the text before the "--" line as the class's signature and the rest as its
// documentation, so the first line must keep the class name and match the arguments of `__init__`.
constexpr const char* kDoc =
    "CandleLlmProvider(*, options=None)\n--\n\n"
    "Local LLM completion provider that runs inference fully on-device with the tensor library; no API key\n"
    "is needed.\n\n"
    "Example:\n"
    "    opts = CandleLlmOptions(model_id=\"org/model-GGUF\")\n"
    "    provider = CandleLlmProvider(options=opts)\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello\")])";

constexpr const char* kResultDoc =
    "CandleInferenceResult(*, content, prompt_tokens, completion_tokens, total_time_secs)\n--\n\n"
    "Result of a non-streaming inference call made through the engine's lower-level inference operation,\n"
    "exposed so that code holding one can read its tokens and timing.";

[[noreturn]] void raise_engine_error(std::string_view text) { bridge::raise_family_error("CandleLlmError", text); }

// The entries are matched to the fields of LocalChatTexts by position. Most are plain strings, so
// swapping two of them would still compile and put the wrong docstring on a method.
const LocalChatTexts kTexts = {
    "CandleLlmProvider",
    raise_engine_error,
    "Perform a chat completion.\n\n``messages`` is a list of ChatMessage, ``options`` an optional CompletionOptions\n"
    "with the sampling parameters; returns a CompletionResponse.",
    "Stream a chat completion, calling a callback for each chunk.",
    "Load the model weights into memory or VRAM. Idempotent.",
    "Drop the loaded model and free its memory or VRAM.",
    "Whether the model is currently loaded.",
    "Get the model identifier.",
};

// Each call creates a new provider, which is how the constructor gets two from one record. A
// failure is raised as a Python exception, so the caller only ever receives a usable value.
core_tensor_llm::CandleLlmProvider provider_or_raise(const core_local::CandleLlmOptions& options) {
  auto created = core_tensor_llm::CandleLlmProvider::from_options(options);
  if (!created) bridge::raise_family_error("CandleLlmError", created.error().display());
  return std::move(*created);
}

void register_result(nb::module_& m) {
  using R = CandleResultRecord;
  bridge::RecordClass<PyCandleInferenceResult> cls(m, "CandleInferenceResult", kResultDoc);
  // The member pointers pair with the argument names by position. The two token counts have the
  // same type, so exchanging them in one list alone would compile and silently swap the values. No
  // argument has a default, so all four must be given.
  cls.init<&R::content, &R::prompt_tokens, &R::completion_tokens, &R::total_time_secs>(
      nb::kw_only(), nb::arg("content").none(), nb::arg("prompt_tokens").none(), nb::arg("completion_tokens").none(),
      nb::arg("total_time_secs").none());
  cls.field<&R::content>("content", "The generated text.")
      .field<&R::prompt_tokens>("prompt_tokens", "Number of prompt tokens consumed.")
      .field<&R::completion_tokens>("completion_tokens", "Number of completion tokens generated.")
      .field<&R::total_time_secs>("total_time_secs", "Wall-clock time of the inference in seconds.");
  cls.repr([](const R& r) {
    // The generated text is left out, which keeps the repr short however long the answer was.
    return fmt::format("CandleInferenceResult(prompt_tokens={}, completion_tokens={}, total_time_secs={})",
                       r.prompt_tokens, r.completion_tokens, display_float_text(r.total_time_secs));
  });
}

}  // namespace

void register_candle_llm(nb::module_& m) {
  nb::class_<PyCandleLlmProvider> cls(m, "CandleLlmProvider", nb::is_final(), kDoc);
  cls.def(
      "__init__",
      [](PyCandleLlmProvider* self, nb::handle options) {
        // The options are converted once, so both engines start from identical settings.
        core_local::CandleLlmOptions record = candle_llm_options_arg(options, "options");
        // Two providers from the same options, with separate slots: the local-model controls act on the
        // first, completions and streams load into the second.
        auto local = std::make_shared<core_tensor_llm::CandleLlmProvider>(provider_or_raise(record));
        auto adapter = std::make_shared<core_tensor_llm::CandleLlmCompletionModel>(provider_or_raise(record));
        // The id is copied now because the adapter pointer is moved away on the next line.
        std::string model_id = adapter->model_id();
        // nanobind hands `__init__` raw storage, so the object is built in place. This comes last:
        // if either engine fails to be created, the exception leaves before anything is written to
        // self.
        new (self) PyCandleLlmProvider{std::move(adapter), std::move(local), std::move(model_id)};
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  define_local_chat_face(cls, kTexts);
  register_result(m);
}

}  // namespace travik::python::local
