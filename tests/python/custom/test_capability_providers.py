"""The seven capability base classes: identity kept by __init__, default methods that check their argument and
raise NotImplementedError, and subclassing with an __init__ of any shape."""
import inspect

import pytest

from travik import (BackgroundRemovalProvider, BackgroundRemovalRequest, CustomProvider, ImageProvider, ImageRequest,
                    ModelPricing, MusicProvider, MusicRequest, SpeechRequest, ThreeDProvider, ThreeDRequest,
                    TTSProvider, UpscaleRequest, VideoProvider, VideoRequest, VoiceCloneRequest, VoiceHandle,
                    VoiceProvider)

CLASSES = [TTSProvider, MusicProvider, ImageProvider, VideoProvider, ThreeDProvider, BackgroundRemovalProvider,
           VoiceProvider]

DEFAULTS = [
    (TTSProvider, "text_to_speech", SpeechRequest(text="t"), "request"),
    (MusicProvider, "generate_music", MusicRequest(prompt="p"), "request"),
    (MusicProvider, "generate_sfx", MusicRequest(prompt="p"), "request"),
    (ImageProvider, "generate_image", ImageRequest(prompt="p"), "request"),
    (ImageProvider, "upscale_image", UpscaleRequest(image_url="u", scale=2), "request"),
    (VideoProvider, "text_to_video", VideoRequest(prompt="v"), "request"),
    (VideoProvider, "image_to_video", VideoRequest(prompt="v"), "request"),
    (ThreeDProvider, "generate_3d", ThreeDRequest(), "request"),
    (BackgroundRemovalProvider, "remove_background", BackgroundRemovalRequest(image_url="u"), "request"),
    (VoiceProvider, "clone_voice", VoiceCloneRequest(name="n", reference_urls=[]), "request"),
    (VoiceProvider, "delete_voice", VoiceHandle(id="v", name="n", provider="p"), "voice"),
]


@pytest.mark.parametrize("cls, method, argument, parameter", DEFAULTS, ids=[r[1] for r in DEFAULTS])
def test_default_methods(cls, method, argument, parameter):
    provider = cls()
    with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
        getattr(provider, method)(argument)
    for wrong in ({}, None):
        with pytest.raises(TypeError, match=rf"^argument '{parameter}': "):
            getattr(provider, method)(wrong)
    with pytest.raises(TypeError):
        getattr(provider, method)()
    assert str(inspect.signature(getattr(cls, method))) in (f"(self, {parameter})", f"(self, /, {parameter})")


def test_list_voices_default():
    with pytest.raises(NotImplementedError, match=r"^subclass must override list_voices\(\)$"):
        VoiceProvider().list_voices()


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_identity_and_construction(cls):
    empty = cls()
    assert (empty.provider_id, empty.base_url, empty.vram_estimate_bytes) == (None, None, None)
    provider = cls(provider_id="p", base_url="https://b", pricing=ModelPricing(input_per_million=1.0,
                                                                               output_per_million=2.0),
                   vram_estimate_bytes=2**64 - 1)
    assert (provider.provider_id, provider.base_url, provider.vram_estimate_bytes) == ("p", "https://b", 2**64 - 1)
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)]:
        with pytest.raises(error):
            provider.__init__(provider_id="q", vram_estimate_bytes=bad)
        assert provider.provider_id == "p" and provider.vram_estimate_bytes == 2**64 - 1
    with pytest.raises(TypeError, match="^argument 'pricing': "):
        cls(pricing={})
    with pytest.raises(TypeError):
        cls("p")
    provider.__init__()
    assert provider.provider_id is None
    assert cls.__text_signature__ == "(*_args, **_kwargs)" and cls.__doc__.startswith("Base class for ")
    with pytest.raises(AttributeError):
        provider.provider_id = "x"
    others = [c for c in CLASSES if c is not cls] + [CustomProvider]
    assert not any(isinstance(provider, other) for other in others)


def test_subclasses_with_an_init_of_their_own():
    class Speaker(TTSProvider):
        def __init__(self, name, voice):
            super().__init__(provider_id=name)
            self.voice = voice

        async def text_to_speech(self, request):
            return self.voice

    speaker = Speaker("mine", "af")
    assert (speaker.provider_id, speaker.voice) == ("mine", "af")

    class Skips(ImageProvider):
        def __init__(self, value):
            self.value = value

    assert Skips(3).provider_id is None and Skips(3).value == 3
