// The seven capability base classes (TTSProvider, MusicProvider, ImageProvider, VideoProvider, ThreeDProvider,
// BackgroundRemovalProvider, VoiceProvider): starting points for user backends. Each keeps the identity given to
// its __init__ and has one default method per operation, which checks its argument and raises
// NotImplementedError until a subclass overrides it. Nothing in the library calls them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "llm/provider_info.h"
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/providers/speech_records.h"
#include "python/types/compute_records.h"
#include "python/providers/provider_info.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

namespace core_compute = travik::compute;

// One state for all seven: each is its own class over the same fields. A subclass whose __init__ skipped the base
// one reads the empty record.
template <int kTag>
struct PyCapabilityProvider {
  // Starts empty and is replaced as a whole by `__init__`; the identity attributes read from it.
  llm::ProviderConfig record;
  // Held shared by a default method while it checks its argument and raises.
  bridge::BorrowFlag borrow{0};
  // Does nothing because the member initializers already give the starting state.
  static void fresh(PyCapabilityProvider&) {}
};

// Being an alias, it lets the helpers below deduce `Py` from the class object passed in, so
// callers spell out just the argument type, as in `def_default<SpeechRequest>(cls, ...)`.
template <class Py>
using Cls = bridge::RecordClass<Py>;

// A default method `name(self, parameter)`: the argument checked against its class, then NotImplementedError
// naming the method.
template <class Argument, class Py>
void def_default(Cls<Py>& cls, const char* name, const char* doc, const char* parameter = "request") {
  // For "text_to_speech" and the default parameter this gives "def text_to_speech(self, request)".
  const std::string signature = fmt::format("def {}(self, {})", name, parameter);  // nanobind keeps a copy
  // The message is built once, at registration, and owned by the lambda. `parameter` is captured
  // as a bare pointer and must be static text, as the literals used here are.
  cls.def(
      name,
      [parameter, text = "subclass must override " + std::string(name) + "()"](nb::handle self,
                                                                               nb::handle argument) -> nb::object {
        // The receiver is resolved before the argument is looked at, so a wrong `self` is reported
        // first.
        Py& state = bridge::receiver_of<Py>(self);
        // A scope guard: the raise below leaves by exception, and unwinding ends the borrow.
        bridge::SharedBorrow borrow(state.borrow);
        // Called for the check alone. It comes before the raise, so an argument of the wrong class
        // is reported as such and NotImplementedError is reached only with a suitable one. None
        // gets this far too, since the parameter is declared with none().
        bridge::arg_instance<typename bridge::PyOf<Argument>::type>(argument, parameter);
        bridge::raise_not_implemented(text);
      },
      nb::arg(parameter).none(), nb::sig(signature.c_str()), doc);
}

// The identity given to __init__ and its attributes, None when unset.
template <class Py>
void define_identity(Cls<Py>& cls) {
  // The four values are keyword-only and default to None, so a subclass can call
  // `super().__init__()` with nothing. The new record is built before it is assigned: if an
  // argument is rejected, the old record stays. A second call replaces the identity completely,
  // and values left out do not carry over.
  cls.mutator(
      "__init__",
      [](llm::ProviderConfig& config, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
         nb::handle vram_estimate_bytes) {
        config = providers::provider_identity_args(provider_id, base_url, pricing, vram_estimate_bytes);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none());
  // `template` is required because `cls` has a type that depends on `Py`; without it the `<` would
  // be parsed as a comparison.
  cls.template field<&llm::ProviderConfig::provider_id>("provider_id", "The provider identifier.")
      .template field<&llm::ProviderConfig::base_url>("base_url", "The base URL, if set.")
      .template field<&llm::ProviderConfig::vram_estimate_bytes>("vram_estimate_bytes",
                                                                 "Estimated VRAM footprint in bytes, if set.");
}

// One of the seven classes: its identity, then its default methods (`methods(cls)`).
template <int kTag, class Methods>
void capability_class(nb::module_& m, const char* name, const char* doc, Methods methods) {
  // nanobind ties one Python class to one C++ type, and the tag is what makes these otherwise
  // equal states distinct types. Each call therefore needs a tag of its own.
  Cls<PyCapabilityProvider<kTag>> cls(m, name, doc, bridge::Subclassable{});
  define_identity(cls);
  methods(cls);
}

}  // namespace

// The tags run from 0 to 6, so a new capability class would take 7. Their values carry no other
// meaning.
void register_capability_providers(nb::module_& m) {
  using namespace core_compute;  // NOLINT(google-build-using-namespace): the request names
  // Traced through: tag 0 binds PyCapabilityProvider<0> as TTSProvider, adds the identity, then
  // adds text_to_speech. Calling that method with a SpeechRequest on a subclass that has not
  // overridden it raises "subclass must override text_to_speech()".
  capability_class<0>(
      m, "TTSProvider",
      "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
      "Subclass and override ``text_to_speech()`` to implement a custom TTS backend.",
      [](auto& cls) { def_default<SpeechRequest>(cls, "text_to_speech", "Synthesize speech from text."); });
  capability_class<1>(m, "MusicProvider",
                      "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
                      "Subclass and override ``generate_music()`` and ``generate_sfx()`` to\n"
                      "implement a custom music/SFX backend.",
                      [](auto& cls) {
                        def_default<MusicRequest>(cls, "generate_music", "Generate music from a prompt.");
                        // Sound effects take the same request class as music, so the method called
                        // is what tells an override which of the two is wanted.
                        def_default<MusicRequest>(cls, "generate_sfx", "Generate a sound effect from a prompt.");
                      });
  capability_class<2>(m, "ImageProvider",
                      "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
                      "Subclass and override ``generate_image()`` and ``upscale_image()`` to\n"
                      "implement a custom image backend.",
                      [](auto& cls) {
                        def_default<ImageRequest>(cls, "generate_image", "Generate an image from a prompt.");
                        // Upscaling has its own request class; an ImageRequest passed here fails
                        // the argument check.
                        def_default<UpscaleRequest>(cls, "upscale_image", "Upscale an existing image.");
                      });
  capability_class<3>(m, "VideoProvider",
                      "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
                      "Subclass and override ``text_to_video()`` and ``image_to_video()`` to\n"
                      "implement a custom video backend.",
                      [](auto& cls) {
                        def_default<VideoRequest>(cls, "text_to_video", "Generate a video from a text prompt.");
                        // Takes the same class as text_to_video. The default checks the class
                        // alone, not whether the request carries an image, so that is left to the
                        // override.
                        def_default<VideoRequest>(cls, "image_to_video",
                                                  "Generate a video from an image (image-to-video).");
                      });
  capability_class<4>(
      m, "ThreeDProvider",
      "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
      "Subclass and override ``generate_3d()`` to implement a custom 3D backend.",
      [](auto& cls) { def_default<ThreeDRequest>(cls, "generate_3d", "Generate a 3D model from a prompt or image."); });
  capability_class<5>(
      m, "BackgroundRemovalProvider",
      "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal providers.\n\n"
      "Subclass and override ``remove_background()`` to implement a custom\n"
      "background-removal backend.",
      [](auto& cls) {
        def_default<BackgroundRemovalRequest>(cls, "remove_background", "Remove the background from an image.");
      });
  capability_class<6>(m, "VoiceProvider",
                      "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
                      "Subclass and override ``clone_voice()``, ``list_voices()``, and\n"
                      "``delete_voice()`` to implement a custom voice-cloning backend.",
                      [](auto& cls) {
                        def_default<VoiceCloneRequest>(cls, "clone_voice", "Clone a voice from audio samples.");
                        // There is no argument to check, so this does not go through def_default,
                        // and its message is written out in the same form. The explicit return
                        // type is needed because the body has no return statement and would
                        // otherwise be deduced as void.
                        cls.method(
                            "list_voices",
                            [](const llm::ProviderConfig&) -> nb::object {
                              bridge::raise_not_implemented("subclass must override list_voices()");
                            },
                            "List all available voices.");
                        // The parameter is named "voice" instead of the default "request". The
                        // name is part of the interface: it allows `delete_voice(voice=v)` and is
                        // also the one handed to the argument check.
                        def_default<VoiceHandle>(cls, "delete_voice", "Delete a previously-cloned voice.", "voice");
                      });
}

}  // namespace travik::python::custom
