// WhisperCppProvider, PiperProvider and DiffusionProvider: the engine shells behind Python. Construction checks
// the options through the engine's own checks; every operation that would need an engine fails with its
// engine's not-available text.
#include "python/bridge/handle_class.h"
#include "python/bridge/py_text.h"
#include "python/bridge/errors.h"
#include "python/local/shell_options.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>

#include "base/debug_text.h"
#include "local/shells/whisper_backend.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/compute/records.h"
#include "python/providers/speech_records.h"

namespace nb = nanobind;

namespace travik::python::local {

namespace core_shells = travik::local::shells;

namespace {

// Puts three engine shells behind Python classes that are built alike: None gives default options,
// anything else has its record copied out, the core factory checks the record, and a rejection
// becomes the class's family error. The whisper class forwards its awaitables to a shared backend
// and converts what comes back. The other two hold const providers whose one operation checks the
// request and then returns an awaitable that completes at once and raises. A wrong argument
// therefore fails at the call, the absent engine only at the await.
struct PyWhisperCppProvider {
  std::shared_ptr<core_shells::WhisperCppBackend> backend;
};
struct PyPiperProvider {
  std::shared_ptr<const core_shells::PiperProvider> provider;
};
struct PyDiffusionProvider {
  std::shared_ptr<const core_shells::DiffusionProvider> provider;
};

const char* const kWhisperDoc =
    "WhisperCppProvider(*, options=None)\n--\n\n"
    "Local speech-to-text with whisper.cpp. Expects 16-bit PCM mono WAV at 16 kHz read from a local file; the "
    "first use downloads the model (tens to hundreds of megabytes, depending on its size). This build carries no "
    "whisper.cpp engine: `load` and every transcription that reaches the engine raise WhisperError.";

const char* const kPiperDoc =
    "PiperProvider(*, options=None)\n--\n\n"
    "Local text-to-speech with Piper voice models, run on the machine through ONNX Runtime; no API key. This build "
    "carries no Piper engine: `engine_available` is False and `text_to_speech` raises PiperError.";

const char* const kDiffusionDoc =
    "DiffusionProvider(*, options=None)\n--\n\n"
    "Local image generation that runs Stable Diffusion fully on the device; no API key. `generate_image` raises "
    "DiffusionError until the engine pipeline is wired.\n\n"
    "Example::\n\n"
    "    provider = DiffusionProvider(options=DiffusionOptions(model_id=\"stabilityai/stable-diffusion-2-1\"))";

// An operation that completes at once: the awaitables whose outcome is decided before any engine work.
asio::awaitable<bool> completed() { co_return true; }

// Builds an awaitable that fails when its result is converted, not when it is created. The message
// is moved into the callback, which runs after this function has returned. error_class is kept as
// a bare pointer, so callers must pass a string literal or something equally long-lived.
nb::object failing_awaitable(const char* error_class, std::string message) {
  return bridge::to_python_awaitable(completed(), [error_class, message = std::move(message)](bool) -> nb::object {
    // This throws, which is why the lambda has no return statement although it declares an object
    // result.
    bridge::raise_family_error(error_class, message);
  });
}

// Neither type can be deduced from the handle, so callers name both: the native record first, then
// the Python holder it is read from.
template <class Options, class Py>
Options options_arg(nb::handle value) {
  // The bindings default options to None, so leaving it out and passing None both end here with a
  // default-constructed record.
  if (value.is_none()) return Options{};
  return bridge::arg_instance<Py>(value, "options").record;
}

void register_whisper_provider(nb::module_& m) {
  using Backend = std::shared_ptr<core_shells::WhisperCppBackend>;
  bridge::HandleClass<&PyWhisperCppProvider::backend> cls(m, "WhisperCppProvider", kWhisperDoc);
  cls.init(
      [](nb::handle options) {
        auto record = options_arg<core_shells::WhisperOptions, PyWhisperOptions>(options);
        auto provider = core_shells::WhisperCppProvider::from_options(std::move(record));
        // The factory's rejection has to be raised before the provider is dereferenced below,
        // since a failed result holds no provider.
        if (!provider) bridge::raise_family_error("WhisperError", provider.error().display());
        // The accepted provider is moved into the backend, and from then on the Python object
        // reaches it only through that backend.
        return std::make_shared<core_shells::WhisperCppBackend>(std::move(*provider));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // One lambda serves both getters, so model_id returns the provider id and not the configured
  // model size.
  auto provider_id = [](const core_shells::WhisperCppBackend& backend) { return backend.provider_id(); };
  cls.getter("provider_id", provider_id, "Provider id: \"whispercpp\".")
      .getter("model_id", provider_id, "Alias of `provider_id`, mirroring CompletionModel.");
  // Shared by load and unload, whose results carry no value: success resolves to None and failure
  // raises WhisperError.
  auto none_or_raise = [](llm::LlmResult<void> result) -> nb::object {
    if (!result) bridge::raise_family_error("WhisperError", result.error().display());
    return nb::none();
  };
  cls.awaitable(
         "load", [](const Backend& backend) { return backend->load(); }, none_or_raise, nb::sig("def load(self)"),
         "Load the model weights (idempotent).")
      .awaitable(
          "unload", [](const Backend& backend) { return backend->unload(); }, none_or_raise,
          nb::sig("def unload(self)"), "Drop the loaded model and free its memory.")
      .awaitable(
          "is_loaded", [](const Backend& backend) { return backend->is_loaded(); },
          [](bool loaded) -> nb::object { return nb::bool_(loaded); }, nb::sig("def is_loaded(self)"),
          "Whether the model is loaded.")
      .awaitable(
          "transcribe",
          [](const Backend& backend, nb::handle request) {
            // The request is converted to a native record first, so a wrong argument raises before
            // the backend is asked for anything.
            auto record = compute::request_arg<travik::compute::TranscriptionRequest>(request, "request");
            // Members are filled by position, so this order must follow WhisperAudioRequest.
            // record is a local copy, which makes it fine to move its members out. Only these four
            // values go to the backend; anything else in the request is not passed on.
            core_shells::WhisperAudioRequest audio{record.diarize, std::move(record.audio_source),
                                                   std::move(record.audio_url), std::move(record.language)};
            return backend->transcribe_audio(std::move(audio));
          },
          [](llm::LlmResult<void> result) -> nb::object {
            // Every accepted request ends at the missing engine.
            bridge::raise_family_error("WhisperError", result.error().display());
          },
          nb::arg("request").none(), nb::sig("def transcribe(self, request)"),
          "Transcribe a TranscriptionRequest whose audio is a local 16-bit PCM mono WAV at 16 kHz; raises "
          "WhisperError in this build.");
  cls.repr([](const core_shells::WhisperCppBackend& backend) {
    return fmt::format("WhisperCppProvider(provider_id='{}')", backend.provider_id());
  });
}

void register_piper_provider(nb::module_& m) {
  using Provider = core_shells::PiperProvider;
  bridge::HandleClass<&PyPiperProvider::provider> cls(m, "PiperProvider", kPiperDoc);
  cls.init(
      [](nb::handle options) {
        auto record = options_arg<core_shells::PiperOptions, PyPiperOptions>(options);
        auto provider = core_shells::PiperProvider::from_options(std::move(record));
        if (!provider) bridge::raise_family_error("PiperError", provider.error().display());
        // Held as const because nothing on the Python class changes the provider after
        // construction; other options need a new object.
        return std::make_shared<const core_shells::PiperProvider>(std::move(*provider));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.getter(
         "model_id", [](const Provider& p) { return bridge::py_optional_str(p.model_id()); },
         "The configured voice model id, or None.")
      .getter(
          "engine_available", [](const Provider&) { return core_shells::kPiperEngineBuilt; },
          "Whether the Piper engine is part of this build (it is not).");
  // Bound as a plain method that returns an awaitable, so the request check runs during the call
  // itself, even if the caller never awaits the result.
  cls.method(
      "text_to_speech",
      [](const std::shared_ptr<const Provider>&, nb::handle request) {
        (void)providers::speech_request_arg(request, "_request");  // checked, then unused: there is no engine
        // The refusal is chosen from the same constant that engine_available reports, which keeps
        // the two in step. It is copied into an owned string because the awaitable holds it beyond
        // this call.
        return failing_awaitable(
            "PiperError", std::string(core_shells::piper_text_to_speech_refusal(core_shells::kPiperEngineBuilt)));
      },
      nb::arg("_request").none(), nb::sig("def text_to_speech(self, _request)"),
      "Synthesize speech for a SpeechRequest; a working engine would answer with an AudioResult. Raises PiperError "
      "in this build.");
  cls.repr([](const Provider& p) { return fmt::format("PiperProvider(model_id={})", debug_optional(p.model_id())); });
}

void register_diffusion_provider(nb::module_& m) {
  using Provider = core_shells::DiffusionProvider;
  bridge::HandleClass<&PyDiffusionProvider::provider> cls(m, "DiffusionProvider", kDiffusionDoc);
  cls.init(
      [](nb::handle options) {
        auto record = options_arg<core_shells::DiffusionOptions, PyDiffusionOptions>(options);
        auto provider = core_shells::DiffusionProvider::from_options(std::move(record));
        if (!provider) bridge::raise_family_error("DiffusionError", provider.error().display());
        // The getters and generate_image share this one const provider, so the values they report
        // stay fixed for the object's lifetime.
        return std::make_shared<const core_shells::DiffusionProvider>(std::move(*provider));
      },
      nb::kw_only(), nb::arg("options").none() = nb::none());
  // Sizes, steps and guidance scale are the provider's resolved values, whereas scheduler is read
  // from its stored options and returned as the shared enum member. guidance_scale is widened from
  // single precision without rounding: 7.5 stays 7.5, but a value given as 0.1 reads back as about
  // 0.1000000015.
  cls.getter(
         "width", [](const Provider& p) { return p.width(); }, "Resolved output image width (default 512).")
      .getter(
          "height", [](const Provider& p) { return p.height(); }, "Resolved output image height (default 512).")
      .getter(
          "num_inference_steps", [](const Provider& p) { return p.num_inference_steps(); },
          "Resolved number of inference steps (default 20).")
      .getter(
          "guidance_scale", [](const Provider& p) { return static_cast<double>(p.guidance_scale()); },
          "Resolved guidance scale (default 7.5).")
      .getter(
          "scheduler", [](const Provider& p) { return diffusion_scheduler_to_py(p.options().scheduler); },
          "Configured noise scheduler.");
  // Used for both repr and str. A provider resolved to 512 by 512 with 20 steps prints
  // DiffusionProvider(width=512, height=512, steps=20); guidance scale and scheduler are left out.
  auto text = [](const Provider& p) {
    return fmt::format("DiffusionProvider(width={}, height={}, steps={})", p.width(), p.height(),
                       p.num_inference_steps());
  };
  cls.method(
      "generate_image",
      [](const std::shared_ptr<const Provider>& provider, nb::handle request) {
        (void)compute::request_arg<travik::compute::ImageRequest>(request, "_request");  // its content is unused
        // The message is taken from the provider now and owned by the awaitable, which therefore
        // does not need the provider to stay alive.
        return failing_awaitable("DiffusionError", provider->not_wired_message());
      },
      nb::arg("_request").none(), nb::sig("def generate_image(self, _request)"),
      "Generate images from a text prompt given as an ImageRequest (prompt and parameters) and return an "
      "ImageResult. Raises DiffusionError on every call while the engine integration is in progress.");
  cls.repr(text).str(text);
}

}  // namespace

// None of the three registrations uses a class registered by another, so their order is free.
void register_shell_providers(nb::module_& m) {
  register_whisper_provider(m);
  register_piper_provider(m);
  register_diffusion_provider(m);
}

}  // namespace travik::python::local
