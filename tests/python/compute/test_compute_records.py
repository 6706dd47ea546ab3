"""The compute records' Python classes: JobStatus, JobHandle and ComputeRequest; the typed requests (construction,
argument refusals, reprs, the record a call receives); the results, segments and voice handles."""
import json
import pickle

import pytest

import _travik_testing as hooks
import travik
from travik import (BackgroundRemovalRequest, ComputeRequest, ComputeResult, ImageRequest, ImageResult, JobHandle,
                    JobStatus, MusicRequest, SpeechRequest, ThreeDRequest, ThreeDResult, TranscriptionRequest,
                    TranscriptionResult, TranscriptionSegment, UpscaleRequest, VideoRequest, VideoResult,
                    VoiceCloneRequest, VoiceHandle)

TIMING = '"timing":{"queue_ms":1,"execution_ms":2,"total_ms":3}'


# --- JobStatus ------------------------------------------------------------------------------------------------

def test_job_status_values_and_texts():
    rows = [
        (JobStatus.queued(), "queued", None, "JobStatus.queued"),
        (JobStatus.running(), "running", None, "JobStatus.running"),
        (JobStatus.completed(), "completed", None, "JobStatus.completed"),
        (JobStatus.cancelled(), "cancelled", None, "JobStatus.cancelled"),
        (JobStatus.failed(""), "failed", "", 'JobStatus.failed("")'),
        (JobStatus.failed(error='say "no"\n\\'), "failed", 'say "no"\n\\', r'JobStatus.failed("say \"no\"\n\\")'),
    ]
    for status, kind, error, text in rows:
        assert (status.kind, status.error, repr(status)) == (kind, error, text)
    assert (JobStatus.QUEUED, JobStatus.RUNNING, JobStatus.COMPLETED, JobStatus.FAILED, JobStatus.CANCELLED) == (
        "queued", "running", "completed", "failed", "cancelled")


def test_job_status_equality_without_hash_or_order():
    assert JobStatus.queued() == JobStatus.queued()
    assert JobStatus.queued() != "queued" and not (JobStatus.queued() == "queued")
    assert JobStatus.failed("a") == JobStatus.failed("a")
    assert JobStatus.failed("a") != JobStatus.failed("b")
    assert JobStatus.failed("") != JobStatus.completed()
    for action in (lambda: hash(JobStatus.queued()), lambda: JobStatus.queued() < JobStatus.running(),
                   lambda: {JobStatus.running()}, JobStatus, lambda: JobStatus.failed(3)):
        with pytest.raises(TypeError):
            action()
    with pytest.raises(TypeError, match="^argument 'error': 'int' object is not an instance of 'str'$"):
        JobStatus.failed(3)


# --- JobHandle and ComputeResult ---------------------------------------------------------------------------------

@pytest.mark.parametrize("nanos, text", [
    (0, "2026-12-17T10:00:00+00:00"),
    (1000, "2026-12-17T10:00:00.000001+00:00"),
    (5_000_000, "2026-12-17T10:00:00.005+00:00"),
    (7, "2026-12-17T10:00:00.000000007+00:00"),
])
def test_job_handle_reads(nanos, text):
    job = hooks.make_job_handle("req-1", "fal", "fal-ai/flux", 1_797_501_600, nanos)
    assert (job.id, job.provider, job.model, job.submitted_at) == ("req-1", "fal", "fal-ai/flux", text)
    assert [job[k] for k in ("id", "provider", "model", "submitted_at")] == ["req-1", "fal", "fal-ai/flux", text]
    assert repr(job) == "JobHandle(id='req-1', provider='fal', model='fal-ai/flux')"
    with pytest.raises(KeyError) as raised:
        job["status"]
    assert raised.value.args == ("status",)
    with pytest.raises(TypeError, match="^argument 'key': 'int' object is not an instance of 'str'$"):
        job[0]
    with pytest.raises(TypeError):
        JobHandle()
    with pytest.raises(AttributeError):
        job.id = "x"


def test_compute_result_job_dict_and_plain_data():
    job = hooks.make_job_handle("r", "fal", "m", 1_797_501_600, 1000)
    marker = {"__travik_pickled__": "gASVAAAAAAAAAAA="}
    ref = {"__travik_session_ref__": "k"}
    result = hooks.make_compute_result(json.dumps({"x": marker}), json.dumps({"ref": ref}), None, job)
    assert list(result.job.items()) == [("id", "r"), ("model", "m"), ("provider", "fal"),
                                        ("submitted_at", "2026-12-17T10:00:00.000001Z")]
    assert result.output == {"x": marker} and result.metadata == {"ref": ref}
    assert result.cost is None and result.timing.total_ms == 12
    assert result.output is not result.output
    assert repr(result).startswith("<ComputeResult object at ")
    assert hooks.make_compute_result("1", "null").job is None
    with pytest.raises(TypeError):
        ComputeResult()


# --- ComputeRequest ------------------------------------------------------------------------------------------------

def test_compute_request():
    request = ComputeRequest(model="m", input={"a": [1, 2]})
    assert (request.model, request.input, request.webhook, repr(request)) == (
        "m", {"a": [1, 2]}, None, "ComputeRequest(model='m')")
    assert request.input is not request.input
    assert ComputeRequest(model="m", input=3, webhook="https://h").input == 3
    rows = [
        (lambda: ComputeRequest("m", 1), TypeError),
        (lambda: ComputeRequest(model=1, input=object()), "argument 'model': 'int' object is not an instance of 'str'"),
        (lambda: ComputeRequest(model="m", input=1, webhook=2),
         "argument 'webhook': 'int' object is not an instance of 'str'"),
    ]
    for make, expected in rows:
        with pytest.raises(TypeError) as raised:
            make()
        if isinstance(expected, str):
            assert str(raised.value) == expected


# --- Typed requests --------------------------------------------------------------------------------------------

REQUEST_ROWS = [
    (ImageRequest(prompt="p"), '{"parameters":null,"prompt":"p"}', 'ImageRequest(prompt="p")'),
    (ImageRequest(prompt="p", negative_prompt="n", width=True, height=0, num_images=2, model="m",
                  parameters={"z": 1, "a": 2}),
     '{"height":0,"model":"m","negative_prompt":"n","num_images":2,"parameters":{"a":2,"z":1},"prompt":"p",'
     '"width":1}', 'ImageRequest(prompt="p")'),
    (UpscaleRequest(image_url="u", scale=4), '{"image_url":"u","parameters":null,"scale":4.0}',
     'UpscaleRequest(image_url="u", scale=4)'),
    (UpscaleRequest(image_url="u", scale=1.1), '{"image_url":"u","parameters":null,"scale":1.100000023841858}',
     'UpscaleRequest(image_url="u", scale=1.1)'),
    (VideoRequest(prompt="v", image_url="i", duration_seconds=5, width=4, height=3),
     '{"duration_seconds":5.0,"height":3,"image_url":"i","parameters":null,"prompt":"v","width":4}',
     'VideoRequest(prompt="v")'),
    (SpeechRequest(text="t", speed=0.7), '{"parameters":null,"speed":0.699999988079071,"text":"t"}',
     'SpeechRequest(text="t")'),
    (MusicRequest(prompt="m", duration_seconds=2.5, parameters=[1]),
     '{"duration_seconds":2.5,"parameters":[1],"prompt":"m"}', 'MusicRequest(prompt="m")'),
    (TranscriptionRequest(audio_url="a", diarize=True, language="en"),
     '{"audio_url":"a","diarize":true,"language":"en","parameters":null}', 'TranscriptionRequest(audio_url="a")'),
    (TranscriptionRequest.from_file("a.wav"),
     '{"audio_source":{"path":"a.wav","type":"file"},"audio_url":"","diarize":false,"parameters":{}}',
     'TranscriptionRequest(audio_url="")'),
    (ThreeDRequest(), '{"parameters":null,"prompt":""}', 'ThreeDRequest(prompt="")'),
    (ThreeDRequest(prompt='q"\\\n\'', format="glb"), '{"format":"glb","parameters":null,"prompt":"q\\"\\\\\\n\'"}',
     'ThreeDRequest(prompt="q\\"\\\\\\n\'")'),
    (BackgroundRemovalRequest(image_url="i", parameters="x"), '{"image_url":"i","parameters":"x"}',
     'BackgroundRemovalRequest(image_url="i")'),
    (VoiceCloneRequest(name="n", reference_urls=("a", "b")),
     '{"name":"n","parameters":null,"reference_urls":["a","b"]}', 'VoiceCloneRequest(name="n", reference_urls=["a", "b"])'),
    (VoiceCloneRequest(name="n", reference_urls=[]), '{"name":"n","parameters":null,"reference_urls":[]}',
     'VoiceCloneRequest(name="n", reference_urls=[])'),
]


@pytest.mark.parametrize("request_object, record, text", REQUEST_ROWS, ids=[r[2] for r in REQUEST_ROWS])
def test_request_record_and_repr(request_object, record, text):
    assert hooks.compute_request_json(request_object) == record
    assert repr(request_object) == text and str(request_object) == text


def test_request_attributes_are_read_only_values():
    request = UpscaleRequest(image_url="u", scale=1.1)
    assert request.scale == 1.100000023841858 and request.model is None
    voice = VoiceCloneRequest(name="n", reference_urls=("a",))
    first = voice.reference_urls
    first.append("b")
    assert voice.reference_urls == ["a"] and voice.reference_urls is not voice.reference_urls
    from_file = TranscriptionRequest.from_file("a.wav", language="en", diarize=True, model="w")
    assert (from_file.audio_url, from_file.language, from_file.diarize, from_file.model) == ("", "en", True, "w")
    assert TranscriptionRequest(audio_url="x").from_file("b.wav").audio_url == ""
    with pytest.raises(AttributeError):
        request.scale = 2
    with pytest.raises(AttributeError):
        request.other = 2
    with pytest.raises(AttributeError):
        request.parameters
    with pytest.raises(TypeError):
        type("Sub", (ImageRequest,), {})
    assert ImageRequest.__text_signature__ == (
        "(*, prompt, negative_prompt=None, width=None, height=None, num_images=None, model=None, parameters=None)")
    assert ThreeDRequest.__doc__ == "Typed wrapper for a 3D model generation request."
    assert VoiceCloneRequest.__doc__.endswith("that wrap services like ElevenLabs.")
    assert TranscriptionRequest.from_file.__doc__.startswith("Create a transcription request from a local file path.")


@pytest.mark.parametrize("make, error, text", [
    (lambda: ThreeDRequest(prompt=None), TypeError, "argument 'prompt': 'None' is not an instance of 'str'"),
    (lambda: ImageRequest(prompt="p", width=512.0), TypeError, None),
    (lambda: ImageRequest(prompt="p", width=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: ImageRequest(prompt="p", width=4294967296), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: ImageRequest(prompt=None), TypeError, "argument 'prompt': 'None' is not an instance of 'str'"),
    (lambda: TranscriptionRequest(audio_url="a", diarize=1), TypeError,
     "argument 'diarize': 'int' object is not an instance of 'bool'"),
    (lambda: TranscriptionRequest(audio_url="a", diarize=None), TypeError,
     "argument 'diarize': 'None' is not an instance of 'bool'"),
    (lambda: TranscriptionRequest.from_file(__import__("pathlib").Path("a.wav")), TypeError,
     "argument 'path': 'PosixPath' object is not an instance of 'str'"),
    (lambda: VoiceCloneRequest(name="n", reference_urls="a"), TypeError,
     "argument 'reference_urls': Can't extract `str` to `Vec`"),
    (lambda: VoiceCloneRequest(name="n", reference_urls=None), TypeError,
     "argument 'reference_urls': 'None' is not an instance of 'Sequence'"),
    (lambda: VoiceCloneRequest(name="n", reference_urls={"a"}), TypeError,
     "argument 'reference_urls': 'set' object is not an instance of 'Sequence'"),
    (lambda: VoiceCloneRequest(name="n", reference_urls=["a", 1]), TypeError,
     "argument 'reference_urls': 'int' object is not an instance of 'str'"),
    (lambda: UpscaleRequest(image_url="u", scale="2"), TypeError, None),
    (lambda: ImageRequest("p"), TypeError, None),
    (lambda: ImageRequest(prompt="p", parameters=object()), TypeError, None),
])
def test_request_refusals(make, error, text):
    with pytest.raises(error) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text
    if error is TypeError and text is None and "width" in repr(make.__code__.co_consts):
        assert str(raised.value).startswith("argument 'width': ")


# --- Results -------------------------------------------------------------------------------------------------------

def test_result_reads_build_new_objects():
    image = hooks.make_compute_record(
        "image", '{"images":[{"media":{"url":"u","media_type":{"type":"png"},"metadata":null},"width":4}],'
        + TIMING + ',"cost":0.5,"metadata":{"seed":1}}')
    first = image.images
    first.append(1)
    assert len(image.images) == 1 and image.images[0] is not image.images[0]
    assert image.images[0].width == 4 and image.images[0].media.url == "u"
    assert (image.cost, image.metadata, image.timing.execution_ms) == (0.5, {"seed": 1}, 2)
    assert repr(image) == "ImageResult(...)"
    rows = [("video", '{"videos":[],' + TIMING + ',"metadata":null}', VideoResult, "videos", "VideoResult(...)"),
            ("three_d", '{"models":[],' + TIMING + ',"metadata":null}', ThreeDResult, "models", "ThreeDResult(...)"),
            ("audio", '{"audio":[],' + TIMING + ',"metadata":null}', travik.AudioResult, "audio", "AudioResult(...)")]
    for kind, text, cls, attribute, shown in rows:
        result = hooks.make_compute_record(kind, text)
        assert isinstance(result, cls) and getattr(result, attribute) == [] and repr(result) == shown
        assert result.cost is None and result.metadata is None
        with pytest.raises(TypeError):
            cls()
    for cls in (ImageResult, TranscriptionResult, TranscriptionSegment):
        with pytest.raises(TypeError):
            cls()


def test_metadata_markers_stay_plain_data():
    pickled = {"__travik_pickled__": pickle.dumps(1).hex()}
    ref = {"__travik_session_ref__": "missing-key"}
    metadata = json.dumps({"p": pickled, "r": ref})
    for kind, text in [("image", '{"images":[],' + TIMING + ',"metadata":' + metadata + '}'),
                       ("audio", '{"audio":[],' + TIMING + ',"metadata":' + metadata + '}'),
                       ("voice", '{"id":"v","name":"n","provider":"p","metadata":' + metadata + '}'),
                       ("transcription", '{"text":"","segments":[],' + TIMING + ',"metadata":' + metadata + '}')]:
        assert hooks.make_compute_record(kind, text).metadata == {"p": pickled, "r": ref}, kind


def test_transcription_result_and_segments():
    result = hooks.make_compute_record(
        "transcription", '{"text":"hi there","segments":[{"text":"hi","start":0,"end":1.5},'
        '["there",1.5,2,"B"]],"language":"en",' + TIMING + ',"metadata":null}')
    assert (result.text, result.language, repr(result)) == ("hi there", "en", "TranscriptionResult(...)")
    first, second = result.segments
    assert (first.text, first.start, first.end, first.speaker) == ("hi", 0.0, 1.5, None)
    assert isinstance(second.end, float) and second.speaker == "B"
    assert repr(first) == 'TranscriptionSegment(text="hi", start=0, end=1.5, speaker=None)'
    assert repr(second) == 'TranscriptionSegment(text="there", start=1.5, end=2, speaker=Some("B"))'


def test_voice_handle():
    voice = VoiceHandle(id="v1", name="Ann", provider="eleven")
    assert (voice.language, voice.description, voice.metadata) == (None, None, {})
    assert repr(voice) == 'VoiceHandle(id="v1", name="Ann", provider="eleven")'
    assert VoiceHandle(id="v", name="n", provider="p", metadata=[1, 2]).metadata == [1, 2]
    assert VoiceHandle(id="v", name="n", provider="p", language="en", description="d").language == "en"
    with pytest.raises(TypeError):
        VoiceHandle("v", name="n", provider="p")
    with pytest.raises(TypeError, match="^argument 'provider': 'None' is not an instance of 'str'$"):
        VoiceHandle(id="v", name="n", provider=None)


def test_transcription_base_class_transcribe():
    base = travik.Transcription()
    with pytest.raises(NotImplementedError, match=r"^subclass must override transcribe\(\)$"):
        base.transcribe(TranscriptionRequest(audio_url="a"))
    with pytest.raises(TypeError, match="^argument 'request': 'dict' object is not an instance of "
                                        "'TranscriptionRequest'$"):
        base.transcribe({"audio_url": "a"})
