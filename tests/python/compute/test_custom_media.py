"""The typed media methods of CustomProvider through a Python host: the exact dict a host receives per method,
answers in dict and list forms, the refusal texts, and the behaviours that keep a host honest (markers stay plain
data, list_voices ends, a failed delete fails, embed counts match, a cancelled caller cancels the host)."""
import asyncio
import gc
import pathlib
import weakref

import pytest

import _travik_testing as hooks
from travik import (ApiProtocol, BackgroundRemovalRequest, CompletionModel, CustomProvider, ImageRequest,
                    ImageResult, MusicRequest, OpenAiCompatConfig, ProviderError, SpeechRequest, ThreeDRequest,
                    TranscriptionRequest, UnsupportedError, UpscaleRequest, VideoRequest, VoiceCloneRequest,
                    VoiceHandle)

TIMING = {"queue_ms": None, "execution_ms": 4, "total_ms": None}
IMAGE = {"images": [{"media": {"url": "u", "media_type": {"type": "png"}, "metadata": None}, "width": 8}],
         "timing": TIMING, "metadata": {"seed": 1}}
AUDIO = {"audio": [], "timing": {}, "metadata": None}
VIDEO = {"videos": [], "timing": {}, "metadata": None}
THREE_D = {"models": [{"media": {"media_type": {"type": "glb"}, "metadata": None}, "has_textures": False,
                       "has_animations": True}], "timing": {}, "metadata": None}
TRANSCRIPT = {"text": "hi", "segments": [{"text": "hi", "start": 0, "end": 1}], "timing": {}, "metadata": None}
VOICE = {"id": "v1", "name": "Ann", "provider": "p", "metadata": {"b": 1, "a": 2}}


def native(host, method, *args):
    """The typed method of CustomProvider itself, which reaches the host through the native handle."""
    return getattr(CustomProvider, method)(host, *args)


def recorder(answers=None, cls=None):
    host = (cls or Recorder)("rec")
    host.answers = answers or {}
    return host


class Recorder(CustomProvider):
    """Answers every typed method with `answers[method]` and keeps the arguments it received."""

    def __init__(self, provider_id):
        super().__init__(provider_id)
        self.answers = {}
        self.received = []

    async def _answer(self, name, argument):
        self.received.append((name, argument))
        answer = self.answers[name]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    async def text_to_speech(self, request):
        return await self._answer("text_to_speech", request)

    async def generate_music(self, request):
        return await self._answer("generate_music", request)

    async def generate_sfx(self, request):
        return await self._answer("generate_sfx", request)

    async def clone_voice(self, request):
        return await self._answer("clone_voice", request)

    async def list_voices(self):
        return await self._answer("list_voices", None)

    async def delete_voice(self, voice):
        return await self._answer("delete_voice", voice)

    async def generate_image(self, request):
        return await self._answer("generate_image", request)

    async def upscale_image(self, request):
        return await self._answer("upscale_image", request)

    async def remove_background(self, request):
        return await self._answer("remove_background", request)

    async def text_to_video(self, request):
        return await self._answer("text_to_video", request)

    async def image_to_video(self, request):
        return await self._answer("image_to_video", request)

    async def transcribe(self, request):
        return await self._answer("transcribe", request)

    async def generate_3d(self, request):
        return await self._answer("generate_3d", request)


REQUEST_DICTS = [
    ("text_to_speech", SpeechRequest(text="hi"), AUDIO, [("text", "hi"), ("parameters", None)]),
    ("text_to_speech", SpeechRequest(text="hi", voice="af", voice_url="u", language="en", speed=1.1, model="k",
                                     parameters={"b": [True, None, 2.5], "a": 1}), AUDIO,
     [("text", "hi"), ("voice", "af"), ("voice_url", "u"), ("language", "en"), ("speed", 1.100000023841858),
      ("model", "k"), ("parameters", {"a": 1, "b": [True, None, 2.5]})]),
    ("generate_music", MusicRequest(prompt="p", duration_seconds=7.3), AUDIO,
     [("prompt", "p"), ("duration_seconds", 7.300000190734863), ("parameters", None)]),
    ("generate_sfx", MusicRequest(prompt="p", duration_seconds=12.5), AUDIO,
     [("prompt", "p"), ("duration_seconds", 12.5), ("parameters", None)]),
    ("clone_voice", VoiceCloneRequest(name="n", reference_urls=[]), VOICE,
     [("name", "n"), ("reference_urls", []), ("parameters", None)]),
    ("generate_image", ImageRequest(prompt="p", negative_prompt="n", width=1, height=2, num_images=3, model="m",
                                    parameters={"__travik_session_ref__": "k"}), IMAGE,
     [("prompt", "p"), ("negative_prompt", "n"), ("width", 1), ("height", 2), ("num_images", 3), ("model", "m"),
      ("parameters", {"__travik_session_ref__": "k"})]),
    ("upscale_image", UpscaleRequest(image_url="u", scale=2), IMAGE,
     [("image_url", "u"), ("scale", 2.0), ("parameters", None)]),
    ("remove_background", BackgroundRemovalRequest(image_url="u"), IMAGE, [("image_url", "u"), ("parameters", None)]),
    ("text_to_video", VideoRequest(prompt="v", duration_seconds=0.1, width=4), VIDEO,
     [("prompt", "v"), ("duration_seconds", 0.10000000149011612), ("width", 4), ("parameters", None)]),
    ("image_to_video", VideoRequest(prompt="v", image_url="i"), VIDEO,
     [("prompt", "v"), ("image_url", "i"), ("parameters", None)]),
    ("transcribe", TranscriptionRequest.from_file("a.wav"), TRANSCRIPT,
     [("audio_url", ""), ("audio_source", {"type": "file", "path": "a.wav"}), ("diarize", False),
      ("parameters", {})]),
    ("transcribe", TranscriptionRequest(audio_url="https://a", language="en", diarize=True, model="w"), TRANSCRIPT,
     [("audio_url", "https://a"), ("language", "en"), ("diarize", True), ("model", "w"), ("parameters", None)]),
    ("generate_3d", ThreeDRequest(), THREE_D, [("prompt", ""), ("parameters", None)]),
]


@pytest.mark.parametrize("method, request_object, answer, expected", REQUEST_DICTS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REQUEST_DICTS)])
async def test_the_host_receives_the_request_dict(method, request_object, answer, expected):
    host = recorder(answers={method: answer})
    await native(host, method, request_object)
    ((name, received),) = host.received
    assert name == method and list(received.items()) == expected
    if isinstance(received["parameters"], dict) and "audio_source" not in received:
        assert list(received["parameters"]) == sorted(received["parameters"])
    source = received.get("audio_source")
    if source is not None:
        assert list(source) == ["type", "path"] or sorted(source) == ["path", "type"]


async def test_answers_read_in_dict_and_list_forms():
    host = recorder(answers={
        "generate_image": list(IMAGE.values())[:2] + [None, None, 0, {"seed": 2}],
        "text_to_video": [[], {}, 3, None, 0, None],
        "generate_3d": THREE_D,
        "transcribe": TRANSCRIPT | {"audio_seconds": 2, "cost": 1},
        "text_to_speech": AUDIO | {"cost": 2, "extra": "ignored"},
        "clone_voice": ["v", "n", "p", None, None, [1]],
        "list_voices": [VOICE, ["w", "m", "p", "en", None, None]],
    })
    image = await native(host, "generate_image", ImageRequest(prompt="p"))
    assert isinstance(image, ImageResult) and image.images[0].width == 8 and image.metadata == {"seed": 2}
    assert (await native(host, "text_to_video", VideoRequest(prompt="v"))).cost == 3.0
    (model,) = (await native(host, "generate_3d", ThreeDRequest())).models
    assert (model.has_animations, model.media.media_type) == (True, "model/gltf-binary")
    transcript = await native(host, "transcribe", TranscriptionRequest(audio_url="a"))
    assert (transcript.text, transcript.cost, transcript.segments[0].end) == ("hi", 1.0, 1.0)
    assert (await native(host, "text_to_speech", SpeechRequest(text="t"))).cost == 2.0
    voice = await native(host, "clone_voice", VoiceCloneRequest(name="n", reference_urls=["r"]))
    assert (voice.id, voice.metadata) == ("v", [1])
    voices = await native(host, "list_voices")
    assert [(v.id, v.language, v.metadata) for v in voices] == [("v1", None, {"a": 2, "b": 1}), ("w", "en", None)]


def decode_failure(method, detail):
    return f"failed to decode result of `{method}`: ValueError: result did not match expected schema: {detail}"


@pytest.mark.parametrize("method, request_object, answer, detail", [
    ("generate_image", ImageRequest(prompt="p"), {"images": [], "timing": {}}, "missing field `metadata`"),
    ("generate_image", ImageRequest(prompt="p"), {}, "missing field `images`"),
    ("generate_image", ImageRequest(prompt="p"), None, "invalid type: null, expected struct ImageResult"),
    ("generate_image", ImageRequest(prompt="p"), [[], {}, None, None, 0],
     "invalid length 5, expected struct ImageResult with 6 elements"),
    ("generate_image", ImageRequest(prompt="p"), [[], {}, None, None, 0, None, 1],
     "invalid length 7, expected fewer elements in array"),
    ("generate_image", ImageRequest(prompt="p"), IMAGE | {"image_count": -1},
     "invalid value: integer `-1`, expected u32"),
    ("generate_image", ImageRequest(prompt="p"), IMAGE | {"image_count": 2.0},
     "invalid type: floating point `2.0`, expected u32"),
    ("text_to_speech", SpeechRequest(text="t"), AUDIO | {"audio_seconds": None},
     "invalid type: null, expected f64"),
    ("text_to_speech", SpeechRequest(text="t"), [[], {}, None, None],
     "invalid length 5, expected struct AudioResult with 6 elements"),
    ("text_to_video", VideoRequest(prompt="v"), [[], {}],
     "invalid length 2, expected struct VideoResult with 6 elements"),
    ("text_to_video", VideoRequest(prompt="v"), {"videos": [{"media": {"media_type": "mp4", "metadata": None}}],
                                                 "timing": {}, "metadata": None},
     'invalid type: string "mp4", expected internally tagged enum MediaType'),
    ("generate_3d", ThreeDRequest(), {"models": [{"media": {"media_type": {"type": "glb"}, "metadata": None},
                                                  "has_textures": False}], "timing": {}, "metadata": None},
     "missing field `has_animations`"),
    ("transcribe", TranscriptionRequest(audio_url="a"), TRANSCRIPT | {"segments": [{"text": "x", "start": 0}]},
     "missing field `end`"),
    ("clone_voice", VoiceCloneRequest(name="n", reference_urls=[]), {"id": "v", "name": "n", "provider": "p"},
     "missing field `metadata`"),
    ("list_voices", None, VOICE, "invalid type: map, expected a sequence"),
    ("list_voices", None, [VOICE, VOICE, {"name": "n", "provider": "p", "metadata": None}], "missing field `id`"),
])
async def test_answers_that_do_not_read(method, request_object, answer, detail):
    host = recorder(answers={method: answer})
    with pytest.raises(ProviderError) as raised:
        await (native(host, method) if request_object is None else native(host, method, request_object))
    assert raised.value.provider == "custom"
    assert str(raised.value) == f"provider error: custom: {decode_failure(method, detail)}" or \
        decode_failure(method, detail) in str(raised.value)


async def test_host_failures_and_missing_methods():
    host = recorder(answers={"generate_image": KeyError("k")})
    with pytest.raises(ProviderError, match=r"host method `generate_image` raised: KeyError: 'k'"):
        await native(host, "generate_image", ImageRequest(prompt="p"))

    class Partial(CustomProvider):
        async def generate_music(self, request):
            return AUDIO

    partial = Partial("partial")
    with pytest.raises(ProviderError, match=r"dispatch setup failed: RuntimeError: host method `generate_sfx` raised "
                                            r"before yielding a coroutine: TypeError: argument 'request': 'dict' "
                                            r"object is not an instance of 'MusicRequest'"):
        await native(partial, "generate_sfx", MusicRequest(prompt="p"))
    assert (await CustomProvider.generate_music(partial, MusicRequest(prompt="p"))).audio == []
    # The inherited list_voices would call back into this very operation: it is reported missing instead.
    with pytest.raises(UnsupportedError, match=r"^CustomProvider::list_voices not implemented on Python class$"):
        await asyncio.wait_for(native(partial, "list_voices"), 10)

    class Bare:
        pass

    bare = CompletionModel.custom(Bare())
    assert bare is not None
    protocol = CustomProvider("x", ApiProtocol.openai(OpenAiCompatConfig(provider_name="x", base_url="http://127.0.0.1:9/v1",
                                                                         api_key="k", default_model="m")))
    unbuilt = CustomProvider.__new__(CustomProvider, "y")
    for provider in (protocol, unbuilt):
        for method, argument in [("generate_image", ImageRequest(prompt="p")), ("list_voices", None),
                                 ("delete_voice", VoiceHandle(id="v", name="n", provider="p")),
                                 ("transcribe", TranscriptionRequest(audio_url="a"))]:
            call = getattr(provider, method)
            with pytest.raises(UnsupportedError, match=f"^CustomProvider::{method} not implemented$"):
                await (call() if argument is None else call(argument))


def test_arguments_are_checked_at_the_call():
    host = recorder()
    rows = [
        (lambda: native(host, "generate_image", {"prompt": "p"}),
         "argument 'request': 'dict' object is not an instance of 'ImageRequest'"),
        (lambda: native(host, "generate_image", UpscaleRequest(image_url="u", scale=2)),
         "argument 'request': 'UpscaleRequest' object is not an instance of 'ImageRequest'"),
        (lambda: native(host, "delete_voice", "v1"), "argument 'voice': 'str' object is not an instance of 'VoiceHandle'"),
        (lambda: native(host, "transcribe", None), "argument 'request': 'None' is not an instance of 'TranscriptionRequest'"),
    ]
    for call, text in rows:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == text
    with pytest.raises(RuntimeError):
        native(host, "generate_image", ImageRequest(prompt="p"))  # no running loop


@pytest.mark.parametrize("answer, outcome", [
    (None, None), (True, None), ({"deleted": 1}, None),
    (False, "failed to decode result of `delete_voice`: the host answered False"),
    (ValueError("gone"), "host method `delete_voice` raised: ValueError: gone"),
])
async def test_delete_voice_answers(answer, outcome):
    host = recorder(answers={"delete_voice": answer})
    voice = VoiceHandle(id="v", name="n", provider="p", language="en", metadata={"b": 1, "a": 2})
    if outcome is None:
        assert await native(host, "delete_voice", voice) is None
        ((_, sent),) = host.received
        assert list(sent.items()) == [("id", "v"), ("name", "n"), ("provider", "p"), ("language", "en"),
                                      ("metadata", {"a": 2, "b": 1})]
    else:
        with pytest.raises(ProviderError) as raised:
            await native(host, "delete_voice", voice)
        assert outcome in str(raised.value)


async def test_a_returned_exception_object_is_not_a_deletion():
    class Returns(Recorder):
        async def delete_voice(self, voice):
            return KeyError("still there")

    with pytest.raises(ProviderError, match=r"an exception object is not a successful deletion: KeyError: "
                                            r"'still there'"):
        await native(recorder(cls=Returns), "delete_voice", VoiceHandle(id="v", name="n", provider="p"))


async def test_markers_in_answers_stay_plain_data():
    pickled = {"__travik_pickled__": "gASVBAAAAAAAAACMAXiULg=="}
    ref = {"__travik_session_ref__": "missing"}
    host = recorder(answers={"generate_image": IMAGE | {"metadata": {"p": pickled, "r": ref}},
                             "clone_voice": VOICE | {"metadata": pickled}})
    image = await native(host, "generate_image", ImageRequest(prompt="p"))
    assert image.metadata == {"p": pickled, "r": ref}
    assert (await native(host, "clone_voice", VoiceCloneRequest(name="n", reference_urls=[]))).metadata == pickled


async def test_embed_with_another_count_of_vectors_fails():
    class Embedder:
        async def embed(self, texts):
            return {"embeddings": [[1.0]] * (len(texts) + 1), "model": "e", "metadata": None}

    with pytest.raises(ProviderError, match=r"host method `embed` returned 3 embeddings for 2 texts"):
        await hooks.custom_embed(Embedder(), ["a", "b"])


async def test_cancelling_the_caller_cancels_the_host_task():
    started = asyncio.Event()
    cancelled = asyncio.Event()

    class Slow(Recorder):
        async def generate_image(self, request):
            started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise
            return IMAGE

    call = asyncio.ensure_future(native(recorder(cls=Slow), "generate_image", ImageRequest(prompt="p")))
    await asyncio.wait_for(started.wait(), 10)
    call.cancel()
    await asyncio.wait_for(cancelled.wait(), 10)


async def test_a_subclass_instance_is_collected_after_typed_calls():
    host = recorder(answers={"generate_image": IMAGE, "list_voices": []})
    await native(host, "generate_image", ImageRequest(prompt="p"))
    await native(host, "list_voices")
    watch = weakref.ref(host)
    del host
    gc.collect()
    assert watch() is None


def test_path_accessors_return_paths():
    from travik import AudioContent, ImageSource
    assert ImageSource.file("/tmp/a.png").path == pathlib.Path("/tmp/a.png")
    assert isinstance(ImageSource.file("a.png").path, pathlib.Path)
    assert ImageSource.url("https://x").path is None
    assert isinstance(AudioContent(source=ImageSource.file("a.wav")).source.path, pathlib.Path)
