// The seven capability base classes (TTSProvider, MusicProvider, ImageProvider, VideoProvider, ThreeDProvider,
// BackgroundRemovalProvider, VoiceProvider): starting points for user backends. Each keeps the identity given to
// its __init__ and has one default method per operation, which checks its argument and raises
// NotImplementedError until a subclass overrides it. Nothing in the library calls them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "llm/provider_info.h"
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/compute/records.h"
#include "python/providers/provider_info.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

namespace core_compute = travik::compute;

// One state for all seven: each is its own class over the same fields. A subclass whose __init__ skipped the base
// one reads the empty record.
template <int kTag>
struct PyCapabilityProvider {
  llm::ProviderConfig record;
  bridge::BorrowFlag borrow{0};
  static void fresh(PyCapabilityProvider&) {}
};

template <class Py>
using Cls = bridge::RecordClass<Py>;

// A default method: the argument checked against its class, then NotImplementedError naming the method.
template <class Py, class Argument>
void def_default(Cls<Py>& cls, const char* name, const char* parameter, const char* signature, const char* doc) {
  cls.def(
      name,
      [parameter, text = "subclass must override " + std::string(name) + "()"](nb::handle self,
                                                                               nb::handle argument) -> nb::object {
        Py& state = bridge::receiver_of<Py>(self);
        bridge::SharedBorrow borrow(state.borrow);
        bridge::arg_instance<typename bridge::PyOf<Argument>::type>(argument, parameter);
        bridge::raise_not_implemented(text);
      },
      nb::arg(parameter).none(), nb::sig(signature), doc);
}

// The identity given to __init__ and its attributes, None when unset.
template <class Py>
void define_identity(Cls<Py>& cls) {
  cls.mutator(
      "__init__",
      [](llm::ProviderConfig& config, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
         nb::handle vram_estimate_bytes) {
        config = providers::provider_identity_args(provider_id, base_url, pricing, vram_estimate_bytes);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none());
  cls.template field<&llm::ProviderConfig::provider_id>("provider_id", "The provider identifier.")
      .template field<&llm::ProviderConfig::base_url>("base_url", "The base URL, if set.")
      .template field<&llm::ProviderConfig::vram_estimate_bytes>("vram_estimate_bytes",
                                                                 "Estimated VRAM footprint in bytes, if set.");
}

}  // namespace

void register_capability_providers(nb::module_& m) {
  using namespace core_compute;  // NOLINT(google-build-using-namespace): the request names
  {
    using Py = PyCapabilityProvider<0>;
    Cls<Py> cls(m, "TTSProvider",
                "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
                "Subclass and override ``text_to_speech()`` to implement a custom TTS backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, SpeechRequest>(cls, "text_to_speech", "request", "def text_to_speech(self, request)",
                                   "Synthesize speech from text.");
  }
  {
    using Py = PyCapabilityProvider<1>;
    Cls<Py> cls(m, "MusicProvider",
                "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
                "Subclass and override ``generate_music()`` and ``generate_sfx()`` to\n"
                "implement a custom music/SFX backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, MusicRequest>(cls, "generate_music", "request", "def generate_music(self, request)",
                                  "Generate music from a prompt.");
    def_default<Py, MusicRequest>(cls, "generate_sfx", "request", "def generate_sfx(self, request)",
                                  "Generate a sound effect from a prompt.");
  }
  {
    using Py = PyCapabilityProvider<2>;
    Cls<Py> cls(m, "ImageProvider",
                "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
                "Subclass and override ``generate_image()`` and ``upscale_image()`` to\n"
                "implement a custom image backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, ImageRequest>(cls, "generate_image", "request", "def generate_image(self, request)",
                                  "Generate an image from a prompt.");
    def_default<Py, UpscaleRequest>(cls, "upscale_image", "request", "def upscale_image(self, request)",
                                    "Upscale an existing image.");
  }
  {
    using Py = PyCapabilityProvider<3>;
    Cls<Py> cls(m, "VideoProvider",
                "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
                "Subclass and override ``text_to_video()`` and ``image_to_video()`` to\n"
                "implement a custom video backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, VideoRequest>(cls, "text_to_video", "request", "def text_to_video(self, request)",
                                  "Generate a video from a text prompt.");
    def_default<Py, VideoRequest>(cls, "image_to_video", "request", "def image_to_video(self, request)",
                                  "Generate a video from an image (image-to-video).");
  }
  {
    using Py = PyCapabilityProvider<4>;
    Cls<Py> cls(m, "ThreeDProvider",
                "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
                "Subclass and override ``generate_3d()`` to implement a custom 3D backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, ThreeDRequest>(cls, "generate_3d", "request", "def generate_3d(self, request)",
                                   "Generate a 3D model from a prompt or image.");
  }
  {
    using Py = PyCapabilityProvider<5>;
    Cls<Py> cls(m, "BackgroundRemovalProvider",
                "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal providers.\n\n"
                "Subclass and override ``remove_background()`` to implement a custom\n"
                "background-removal backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, BackgroundRemovalRequest>(cls, "remove_background", "request",
                                              "def remove_background(self, request)",
                                              "Remove the background from an image.");
  }
  {
    using Py = PyCapabilityProvider<6>;
    Cls<Py> cls(m, "VoiceProvider",
                "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
                "Subclass and override ``clone_voice()``, ``list_voices()``, and\n"
                "``delete_voice()`` to implement a custom voice-cloning backend.",
                bridge::Subclassable{});
    define_identity(cls);
    def_default<Py, VoiceCloneRequest>(cls, "clone_voice", "request", "def clone_voice(self, request)",
                                       "Clone a voice from audio samples.");
    cls.method(
        "list_voices",
        [](const llm::ProviderConfig&) -> nb::object {
          bridge::raise_not_implemented("subclass must override list_voices()");
        },
        "List all available voices.");
    def_default<Py, VoiceHandle>(cls, "delete_voice", "voice", "def delete_voice(self, voice)",
                                 "Delete a previously-cloned voice.");
  }
}

}  // namespace travik::python::custom
