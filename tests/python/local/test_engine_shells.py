"""The speech and image engine shells from Python: WhisperModel, WhisperOptions, PiperOptions,
DiffusionScheduler, DiffusionOptions and the WhisperCppProvider, PiperProvider and DiffusionProvider classes:
value conversion, reprs, the checks and their texts, and the not-available answers."""
import math
import pickle

import pytest

import travik
from travik import (DiffusionOptions, DiffusionProvider, DiffusionScheduler, PiperOptions, PiperProvider,
                    WhisperCppProvider, WhisperModel, WhisperOptions)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("cls, names", [
    (WhisperModel, ["Tiny", "Base", "Small", "Medium", "LargeV3"]),
    (DiffusionScheduler, ["Euler", "EulerA", "Dpm", "Ddim"]),
])
def test_enum_members(cls, names):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value and repr(member) == f"{cls.__name__}.{name}" and str(member) == repr(member)
        assert member == value and member == Index(value) and member != value + 1
        assert member != name and not (member == float(value)) and member != 2 ** 70
    first, last = getattr(cls, names[0]), getattr(cls, names[-1])
    assert first != last and first == getattr(cls, names[0])
    for operation in (lambda: first < last, lambda: hash(first), lambda: cls(), lambda: type("Sub", (cls,), {}),
                      lambda: pickle.dumps(first)):
        with pytest.raises(TypeError):
            operation()
    assert cls.__name__ in travik.__all__


def test_whisper_model_equality_rules():
    assert WhisperModel.Small == 2 and WhisperModel.Base == True  # noqa: E712
    with pytest.raises(TypeError):
        [0, 1, 2][DiffusionScheduler.Dpm]


def test_whisper_options():
    default = WhisperOptions()
    assert repr(default) == str(default) == "WhisperOptions(model=small, device=None, language=None)"
    assert repr(WhisperOptions(model=None)) == repr(default)
    options = WhisperOptions(model=WhisperModel.LargeV3, device="cpu", language='e"n', diarize=False, cache_dir="/m")
    assert repr(options) == 'WhisperOptions(model=large-v3, device=Some("cpu"), language=Some("e\\"n"))'
    assert options.diarize is False and default.diarize is None and options.cache_dir == "/m"
    options.device = None
    assert repr(options).startswith("WhisperOptions(model=large-v3, device=None,")
    for kwargs, name in [({"model": "small"}, "model"), ({"model": 2}, "model"), ({"diarize": 1}, "diarize"),
                         ({"cache_dir": __import__("pathlib").Path("/m")}, "cache_dir"), ({"device": 3}, "device")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            WhisperOptions(**kwargs)
    with pytest.raises(TypeError):
        WhisperOptions(WhisperModel.Tiny)
    with pytest.raises(TypeError, match="'value'"):
        options.language = 5
    for operation in (lambda: options.model, lambda: setattr(options, "model", WhisperModel.Tiny),
                      lambda: delattr(options, "device"), lambda: setattr(options, "other", 1)):
        with pytest.raises(AttributeError):
            operation()
    assert options != WhisperOptions() and options == options


def test_piper_options():
    options = PiperOptions(model_id="en_US-amy-medium", speaker_id=4294967295, sample_rate=Index(22050))
    assert repr(options) == str(options) == 'PiperOptions(model_id=Some("en_US-amy-medium"), speaker_id=Some(4294967295))'
    assert options.sample_rate == 22050 and options.cache_dir is None
    assert repr(PiperOptions()) == "PiperOptions(model_id=None, speaker_id=None)"
    for kwargs in ({"speaker_id": -1}, {"sample_rate": 4294967296}):
        with pytest.raises(OverflowError):
            PiperOptions(**kwargs)
    with pytest.raises(TypeError, match="'speaker_id'"):
        PiperOptions(speaker_id=1.0)


def test_diffusion_options():
    default = DiffusionOptions()
    for name in ("model_id", "device", "width", "height", "num_inference_steps", "guidance_scale", "cache_dir"):
        assert getattr(default, name) is None
    assert default.scheduler is DiffusionScheduler.EulerA
    assert repr(default) == "DiffusionOptions(model_id=None, width=None, height=None)"
    assert DiffusionOptions(scheduler=None).scheduler is DiffusionScheduler.EulerA
    example = DiffusionOptions(model_id="stabilityai/stable-diffusion-2-1", width=768, height=768)
    assert repr(example) == (
        'DiffusionOptions(model_id=Some("stabilityai/stable-diffusion-2-1"), width=Some(768), height=Some(768))')
    options = DiffusionOptions(width=0, guidance_scale=7)
    assert options.width == 0 and options.guidance_scale == 7.0
    for value, read in [(7.3, 7.300000190734863), (1e39, math.inf), (-1e39, -math.inf)]:
        options.guidance_scale = value
        assert options.guidance_scale == read
    options.guidance_scale = float("nan")
    assert math.isnan(options.guidance_scale)
    for kwargs, error in [({"width": -1}, OverflowError), ({"width": 4294967296}, OverflowError),
                          ({"width": 512.0}, TypeError), ({"scheduler": "euler"}, TypeError),
                          ({"scheduler": 1}, TypeError), ({"guidance_scale": "x"}, TypeError)]:
        with pytest.raises(error):
            DiffusionOptions(**kwargs)
    with pytest.raises(TypeError):
        options.scheduler = None
    assert options.scheduler is DiffusionScheduler.EulerA
    options.scheduler = DiffusionScheduler.Ddim
    assert options.scheduler is DiffusionScheduler.Ddim
    assert DiffusionOptions.__text_signature__ == (
        "(*, model_id=None, device=None, width=None, height=None, num_inference_steps=None, guidance_scale=None, "
        "scheduler=None, cache_dir=None)")


NOT_AVAILABLE = "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature"


@pytest.mark.parametrize("options, text", [
    (WhisperOptions(device="", language=""), "whisper.cpp invalid options: device must not be empty when specified"),
    (WhisperOptions(device="cpu", language=""),
     "whisper.cpp invalid options: language must not be empty when specified"),
])
def test_whisper_provider_refuses_options(options, text):
    with pytest.raises(travik.WhisperError) as raised:
        WhisperCppProvider(options=options)
    assert str(raised.value) == text and isinstance(raised.value, travik.ProviderError)


async def test_whisper_provider():
    for provider in (WhisperCppProvider(), WhisperCppProvider(options=None),
                     WhisperCppProvider(options=WhisperOptions(model=WhisperModel.Tiny, diarize=True))):
        assert repr(provider) == "WhisperCppProvider(provider_id='whispercpp')"
        assert provider.provider_id == provider.model_id == "whispercpp"
    with pytest.raises(TypeError, match="'options'"):
        WhisperCppProvider(options=PiperOptions())
    assert await provider.is_loaded() is False
    with pytest.raises(travik.WhisperError) as raised:
        await provider.load()
    assert str(raised.value) == NOT_AVAILABLE
    assert await provider.unload() is None
    assert await provider.is_loaded() is False


async def test_piper_provider():
    plain = PiperProvider()
    assert plain.model_id is None and repr(plain) == "PiperProvider(model_id=None)" and plain.engine_available is False
    options = PiperOptions(model_id="en_US-amy-medium", speaker_id=3, sample_rate=16000)
    named = PiperProvider(options=options)
    options.model_id = "other"
    assert named.model_id == "en_US-amy-medium"
    assert repr(named) == 'PiperProvider(model_id=Some("en_US-amy-medium"))'
    with pytest.raises(travik.PiperError) as raised:
        PiperProvider(options=PiperOptions(model_id=""))
    assert str(raised.value) == "piper invalid options: model_id must not be empty when specified"
    with pytest.raises(TypeError, match="'options'"):
        PiperProvider(options=WhisperOptions())
    with pytest.raises(travik.PiperError) as raised:
        await named.text_to_speech(travik.SpeechRequest(text="hi"))
    assert str(raised.value) == "piper engine not available: build with the `piper/engine` feature"
    with pytest.raises(TypeError, match="'_request'"):
        named.text_to_speech("hi")


@pytest.mark.parametrize("kwargs, text", [
    ({"width": 0}, "width must be greater than zero"),
    ({"device": "", "width": 0}, "device must not be empty when specified"),
    ({"model_id": "", "height": 0}, "model_id must not be empty when specified"),
    ({"height": 0}, "height must be greater than zero"),
    ({"num_inference_steps": 0}, "num_inference_steps must be greater than zero"),
    ({"guidance_scale": 0}, "guidance_scale must be positive"),
    ({"guidance_scale": -1}, "guidance_scale must be positive"),
    ({"guidance_scale": float("nan")}, "guidance_scale must be positive"),
])
def test_diffusion_provider_refuses_options(kwargs, text):
    with pytest.raises(travik.DiffusionError) as raised:
        DiffusionProvider(options=DiffusionOptions(**kwargs))
    assert str(raised.value) == "diffusion invalid options: " + text


def test_diffusion_provider():
    for provider in (DiffusionProvider(), DiffusionProvider(options=None)):
        assert (provider.width, provider.height, provider.num_inference_steps, provider.guidance_scale) == (
            512, 512, 20, 7.5)
        assert provider.scheduler is DiffusionScheduler.EulerA
        assert repr(provider) == str(provider) == "DiffusionProvider(width=512, height=512, steps=20)"
    options = DiffusionOptions(width=768, height=768, guidance_scale=7.3)
    sized = DiffusionProvider(options=options)
    options.width = 1
    assert repr(sized) == "DiffusionProvider(width=768, height=768, steps=20)"
    assert sized.guidance_scale == 7.300000190734863
    assert DiffusionProvider(options=DiffusionOptions(guidance_scale=0.1)).guidance_scale == pytest.approx(0.1)
    assert DiffusionProvider(options=DiffusionOptions(guidance_scale=float("inf"))).guidance_scale == math.inf
    with pytest.raises(TypeError, match="'options'"):
        DiffusionProvider(options={})
    with pytest.raises(AttributeError):
        sized.width = 5
    assert DiffusionProvider.__text_signature__ == "(*, options=None)"
    assert DiffusionProvider.width.__doc__ == "Resolved output image width (default 512)."


async def test_shell_media_methods_end_at_the_missing_engine(tmp_path):
    whisper = WhisperCppProvider()
    audio = tmp_path / "clip.wav"
    audio.write_bytes(b"RIFF")
    with pytest.raises(travik.WhisperError) as raised:
        await whisper.transcribe(travik.TranscriptionRequest.from_file(str(audio)))
    assert str(raised.value) == NOT_AVAILABLE
    with pytest.raises(travik.WhisperError) as raised:
        await whisper.transcribe(travik.TranscriptionRequest(audio_url=str(audio), diarize=True))
    assert str(raised.value).startswith("unsupported: ") and "speaker diarization" in str(raised.value)
    with pytest.raises(TypeError, match="'request'"):
        whisper.transcribe("clip.wav")

    diffusion = DiffusionProvider()
    with pytest.raises(travik.DiffusionError):
        await diffusion.generate_image(travik.ImageRequest(prompt="a lighthouse"))
    with pytest.raises(TypeError, match="'_request'"):
        diffusion.generate_image("a lighthouse")
