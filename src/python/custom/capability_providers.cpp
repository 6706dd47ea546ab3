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
#include "python/bridge/to_py.h"
#include "python/compute/records.h"
#include "python/providers/provider_info.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

namespace core_compute = travik::compute;

// One state for all seven: each is its own class over the same fields.
template <int kTag>
struct PyCapabilityProvider {
  llm::ProviderConfig config;
  bridge::BorrowFlag borrow{0};
};

// The state of an instance; a subclass whose __init__ skipped the base one gets the empty record.
template <class Py>
Py& state_of(nb::handle self) {
  return bridge::base_instance<Py>(self, nullptr);
}

// A default method: the argument checked against its class, then NotImplementedError.
template <class Py, class Argument>
void def_default(nb::class_<Py>& cls, const char* name, const char* parameter, const char* signature, const char* text,
                 const char* doc) {
  cls.def(
      name,
      [parameter, text](nb::handle self, nb::handle argument) -> nb::object {
        Py& state = state_of<Py>(self);
        bridge::SharedBorrow borrow(state.borrow);
        bridge::arg_instance<typename bridge::PyOf<Argument>::type>(argument, parameter);
        bridge::raise_not_implemented(text);
      },
      nb::arg(parameter).none(), nb::sig(signature), doc);
}

// A read-only attribute over one member of the identity: None when unset.
template <class Py, auto Member>
void def_config_getter(nb::class_<Py>& cls, const char* name, const char* doc) {
  bridge::def_getter(
      cls, name,
      [](nb::handle self) -> nb::object {
        Py& state = state_of<Py>(self);
        bridge::SharedBorrow borrow(state.borrow);
        return bridge::to_py(state.config.*Member);
      },
      doc);
}

template <class Py>
nb::class_<Py> capability_class(nb::module_& m, const char* name, const char* doc) {
  nb::class_<Py> cls(m, name, doc);
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
         nb::handle vram_estimate_bytes) {
        Py& state = state_of<Py>(self);
        bridge::ExclusiveBorrow borrow(state.borrow);
        state.config = providers::provider_identity_args(provider_id, base_url, pricing, vram_estimate_bytes);
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("vram_estimate_bytes").none() = nb::none());
  def_config_getter<Py, &llm::ProviderConfig::provider_id>(cls, "provider_id", "The provider identifier.");
  def_config_getter<Py, &llm::ProviderConfig::base_url>(cls, "base_url", "The base URL, if set.");
  def_config_getter<Py, &llm::ProviderConfig::vram_estimate_bytes>(cls, "vram_estimate_bytes",
                                                                   "Estimated VRAM footprint in bytes, if set.");
  return cls;
}

}  // namespace

void register_capability_providers(nb::module_& m) {
  using namespace core_compute;  // NOLINT(google-build-using-namespace): the request names
  {
    using Py = PyCapabilityProvider<0>;
    auto cls = capability_class<Py>(m, "TTSProvider",
                                    "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
                                    "Subclass and override ``text_to_speech()`` to implement a custom TTS backend.");
    def_default<Py, SpeechRequest>(cls, "text_to_speech", "request", "def text_to_speech(self, request)",
                                   "subclass must override text_to_speech()", "Synthesize speech from text.");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<1>;
    auto cls =
        capability_class<Py>(m, "MusicProvider",
                             "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
                             "Subclass and override ``generate_music()`` and ``generate_sfx()`` to\n"
                             "implement a custom music/SFX backend.");
    def_default<Py, MusicRequest>(cls, "generate_music", "request", "def generate_music(self, request)",
                                  "subclass must override generate_music()", "Generate music from a prompt.");
    def_default<Py, MusicRequest>(cls, "generate_sfx", "request", "def generate_sfx(self, request)",
                                  "subclass must override generate_sfx()", "Generate a sound effect from a prompt.");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<2>;
    auto cls =
        capability_class<Py>(m, "ImageProvider",
                             "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
                             "Subclass and override ``generate_image()`` and ``upscale_image()`` to\n"
                             "implement a custom image backend.");
    def_default<Py, ImageRequest>(cls, "generate_image", "request", "def generate_image(self, request)",
                                  "subclass must override generate_image()", "Generate an image from a prompt.");
    def_default<Py, UpscaleRequest>(cls, "upscale_image", "request", "def upscale_image(self, request)",
                                    "subclass must override upscale_image()", "Upscale an existing image.");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<3>;
    auto cls =
        capability_class<Py>(m, "VideoProvider",
                             "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
                             "Subclass and override ``text_to_video()`` and ``image_to_video()`` to\n"
                             "implement a custom video backend.");
    def_default<Py, VideoRequest>(cls, "text_to_video", "request", "def text_to_video(self, request)",
                                  "subclass must override text_to_video()", "Generate a video from a text prompt.");
    def_default<Py, VideoRequest>(cls, "image_to_video", "request", "def image_to_video(self, request)",
                                  "subclass must override image_to_video()",
                                  "Generate a video from an image (image-to-video).");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<4>;
    auto cls = capability_class<Py>(
        m, "ThreeDProvider",
        "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
        "Subclass and override ``generate_3d()`` to implement a custom 3D backend.");
    def_default<Py, ThreeDRequest>(cls, "generate_3d", "request", "def generate_3d(self, request)",
                                   "subclass must override generate_3d()",
                                   "Generate a 3D model from a prompt or image.");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<5>;
    auto cls = capability_class<Py>(
        m, "BackgroundRemovalProvider",
        "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal providers.\n\n"
        "Subclass and override ``remove_background()`` to implement a custom\n"
        "background-removal backend.");
    def_default<Py, BackgroundRemovalRequest>(
        cls, "remove_background", "request", "def remove_background(self, request)",
        "subclass must override remove_background()", "Remove the background from an image.");
    bridge::finish_class(cls);
  }
  {
    using Py = PyCapabilityProvider<6>;
    auto cls =
        capability_class<Py>(m, "VoiceProvider",
                             "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
                             "Subclass and override ``clone_voice()``, ``list_voices()``, and\n"
                             "``delete_voice()`` to implement a custom voice-cloning backend.");
    def_default<Py, VoiceCloneRequest>(cls, "clone_voice", "request", "def clone_voice(self, request)",
                                       "subclass must override clone_voice()", "Clone a voice from audio samples.");
    cls.def(
        "list_voices",
        [](nb::handle self) -> nb::object {
          Py& state = state_of<Py>(self);
          bridge::SharedBorrow borrow(state.borrow);
          bridge::raise_not_implemented("subclass must override list_voices()");
        },
        nb::sig("def list_voices(self)"), "List all available voices.");
    def_default<Py, VoiceHandle>(cls, "delete_voice", "voice", "def delete_voice(self, voice)",
                                 "subclass must override delete_voice()", "Delete a previously-cloned voice.");
    bridge::finish_class(cls);
  }
}

}  // namespace travik::python::custom
