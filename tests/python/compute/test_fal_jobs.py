"""FalProvider's job-queue and media methods and the Compute facade, against the loopback mock (fal_wire.py)."""
import asyncio
import json

import pytest

import travik
import fal_wire


@pytest.fixture
def fal(mock_http, monkeypatch):
    monkeypatch.setenv("FAL_KEY", "k")
    monkeypatch.setenv("TRAVIK_FAL_POLL_MS", "1")
    return travik.FalProvider(options=travik.FalOptions(base_url=mock_http.url + "/q"))


def queue(mock_http, **script):
    mock_http.add_route("", **fal_wire.queue(prefix="/q", **script))


def submitted(mock_http):
    posts = [r for r in mock_http.requests() if r["method"] == "POST"]
    assert len(posts) == 1
    return posts[0]["path"][len("/q/"):], json.loads(posts[0]["body"])


def run(make):
    """Awaits make() inside a running loop (the methods need one when they are called)."""
    async def main():
        return await make()
    return asyncio.run(main())


MEDIA = [
    ("generate_image", lambda: travik.ImageRequest(prompt="p", width=4, height=3), fal_wire.image_output(2),
     "fal-ai/flux/schnell", {"prompt": "p", "image_size": {"width": 4, "height": 3}}, travik.ImageResult),
    ("upscale_image", lambda: travik.UpscaleRequest(image_url="i", scale=2), fal_wire.upscale_output(),
     "fal-ai/esrgan", {"image_url": "i", "scale": 2.0}, travik.ImageResult),
    ("upscale_image_aura", lambda: travik.UpscaleRequest(image_url="i", scale=2), fal_wire.upscale_output(),
     "fal-ai/aura-sr", {"image_url": "i", "scale": 2.0}, travik.ImageResult),
    ("upscale_image_clarity", lambda: travik.UpscaleRequest(image_url="i", scale=2), fal_wire.upscale_output(),
     "fal-ai/clarity-upscaler", {"image_url": "i", "scale": 2.0}, travik.ImageResult),
    ("upscale_image_creative", lambda: travik.UpscaleRequest(image_url="i", scale=2, model="my/up"),
     fal_wire.upscale_output(), "my/up", {"image_url": "i", "scale": 2.0}, travik.ImageResult),
    ("remove_background", lambda: travik.BackgroundRemovalRequest(image_url="i"), fal_wire.upscale_output(),
     "fal-ai/birefnet", {"image_url": "i"}, travik.ImageResult),
    ("generate_3d", lambda: travik.ThreeDRequest(prompt="cube"), fal_wire.threed_output(), "fal-ai/triposr",
     {"prompt": "cube"}, travik.ThreeDResult),
    ("text_to_video", lambda: travik.VideoRequest(prompt="p", duration_seconds=5.9), fal_wire.video_output(),
     "fal-ai/minimax/video-01", {"prompt": "p", "duration": "5"}, travik.VideoResult),
    ("image_to_video", lambda: travik.VideoRequest(prompt="p", image_url="i"), fal_wire.video_output(),
     "fal-ai/kling-video/v2.1/pro/image-to-video", {"prompt": "p", "image_url": "i"}, travik.VideoResult),
    ("text_to_speech", lambda: travik.SpeechRequest(text="t"), fal_wire.audio_output(), "fal-ai/kokoro",
     {"text": "t"}, travik.AudioResult),
    ("generate_music", lambda: travik.MusicRequest(prompt="p", duration_seconds=2), fal_wire.audio_output(),
     "fal-ai/stable-audio", {"prompt": "p", "duration": 2.0}, travik.AudioResult),
    ("generate_sfx", lambda: travik.MusicRequest(prompt="p", duration_seconds=2), fal_wire.audio_output(),
     "fal-ai/stable-audio", {"prompt": "p", "duration": 2.0}, travik.AudioResult),
    ("transcribe", lambda: travik.TranscriptionRequest(audio_url="a", diarize=True), fal_wire.transcription_output(),
     "fal-ai/whisper", {"audio_url": "a", "diarize": True}, travik.TranscriptionResult),
]


@pytest.mark.parametrize("method,make,output,app,body,result_class", MEDIA, ids=[m[0] for m in MEDIA])
def test_media_methods(fal, mock_http, method, make, output, app, body, result_class):
    queue(mock_http, states=["IN_QUEUE", "COMPLETED"], output=output)
    result = run(lambda: getattr(fal, method)(make()))
    assert type(result) is result_class
    assert submitted(mock_http) == (app, body)


def test_typed_results(fal, mock_http):
    queue(mock_http, states=["COMPLETED"], outputs={"fal-ai/flux/schnell": fal_wire.image_output(2),
                                                    "fal-ai/whisper": fal_wire.transcription_output()})
    image = run(lambda: fal.generate_image(travik.ImageRequest(prompt="p")))
    assert [i.media.url for i in image.images] == ["https://v3.fal.media/files/rabbit/image-0.jpeg",
                                                    "https://v3.fal.media/files/rabbit/image-1.jpeg"]
    assert image.cost is None and image.metadata["status"] == "COMPLETED"
    transcript = run(lambda: fal.transcribe(travik.TranscriptionRequest(audio_url="a")))
    assert transcript.text == "Hello there. General Kenobi."
    assert [(s.start, s.end, s.speaker) for s in transcript.segments] == [(0.0, 1.5, None), (1.5, 4.0, "SPEAKER_01")]
    assert transcript.language == "en"


def test_media_refusals(fal, mock_http):
    with pytest.raises(travik.ValidationError, match="image_url is required for image-to-video"):
        run(lambda: fal.image_to_video(travik.VideoRequest(prompt="p")))
    with pytest.raises(travik.ValidationError, match="needs the audio as a URL"):
        run(lambda: fal.transcribe(travik.TranscriptionRequest.from_file("a.wav")))
    with pytest.raises(TypeError, match="argument 'request'"):
        fal.upscale_image(travik.ImageRequest(prompt="p"))
    with pytest.raises(TypeError, match="argument 'request'"):
        fal.generate_image(None)
    assert mock_http.requests() == []
    queue(mock_http, states=["COMPLETED"], output={"images": []})
    with pytest.raises(travik.TravikError, match="no images"):
        run(lambda: fal.generate_image(travik.ImageRequest(prompt="p")))
    mock_http.reset()
    queue(mock_http, states=["COMPLETED"], output={"detail": "audio could not be decoded"})
    with pytest.raises(travik.ComputeError, match="audio could not be decoded"):
        run(lambda: fal.transcribe(travik.TranscriptionRequest(audio_url="a")))


def test_job_queue_and_compute_share_handles(fal, mock_http):
    queue(mock_http, states=["IN_QUEUE", "IN_QUEUE", "COMPLETED"], output={"ok": True})
    compute = travik.Compute.from_fal(fal)
    request = travik.ComputeRequest(model="fal-ai/x", input={"a": 1}, webhook="https://h.example/cb?x=1")
    job = run(lambda: fal.submit(request))
    assert (job.provider, job.model, job.id) == ("fal", "fal-ai/x", "req-1")
    assert mock_http.requests()[0]["query"] == "fal_webhook=https%3A%2F%2Fh.example%2Fcb%3Fx%3D1"
    assert run(lambda: compute.status(job)) == "queued"
    result = run(lambda: compute.await_completion(job))
    assert result.output == {"ok": True}
    assert result.job["id"] == "req-1" and result.job["submitted_at"].endswith("Z")
    assert run(lambda: fal.cancel(job)) is None
    other = run(lambda: compute.submit(travik.ComputeRequest(model="fal-ai/x", input={})))
    assert run(lambda: fal.status(other)) == "queued"
    with pytest.raises(TypeError, match="argument 'job'"):
        compute.status({"id": "req-1", "model": "fal-ai/x"})
    with pytest.raises(TypeError, match="argument 'provider'"):
        travik.Compute.from_fal(object())
    with pytest.raises(TypeError):
        travik.Compute()


@pytest.mark.parametrize("script,expected", [
    ({"states": ["IN_QUEUE"]}, "queued"),
    ({"states": ["SOMETHING_ELSE"]}, "queued"),
    ({"states": ["IN_PROGRESS"]}, "running"),
    ({"states": ["COMPLETED"], "error": "OOM"}, "failed"),
])
def test_status_strings(fal, mock_http, script, expected):
    queue(mock_http, **script)
    job = run(lambda: fal.submit(travik.ComputeRequest(model="fal-ai/x", input={})))
    assert run(lambda: fal.status(job)) == expected


def test_failed_job_and_cancel_rules(fal, mock_http):
    queue(mock_http, states=["COMPLETED"], error="OOM", cancel=[400, {"detail": "Request already completed"}])
    with pytest.raises(travik.ComputeError, match="job failed: OOM"):
        run(lambda: fal.run(travik.ComputeRequest(model="fal-ai/x", input={})))
    job = run(lambda: fal.submit(travik.ComputeRequest(model="fal-ai/x", input={})))
    assert run(lambda: fal.cancel(job)) is None
    mock_http.reset()
    queue(mock_http, states=["IN_QUEUE"], cancel=[400, {"detail": "bad request id"}])
    job = run(lambda: fal.submit(travik.ComputeRequest(model="fal-ai/x", input={})))
    with pytest.raises(travik.ProviderError):
        run(lambda: fal.cancel(job))


def test_metadata_stays_plain_data(fal, mock_http):
    marker = {"__travik_pickled__": "gASVAAAAAAAAAAB9lC4="}
    queue(mock_http, states=["COMPLETED"], output={"marker": marker})
    result = run(lambda: fal.run(travik.ComputeRequest(model="fal-ai/x", input={})))
    assert result.output == {"marker": marker}
    assert isinstance(result.metadata, dict)


def test_cancelling_the_wait_stops_polling(fal, mock_http):
    queue(mock_http, states=["IN_QUEUE"])

    async def main():
        task = asyncio.ensure_future(fal.run(travik.ComputeRequest(model="fal-ai/x", input={})))
        while not any(r["path"].endswith("/status") for r in mock_http.requests()):
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # A status request already on the wire when the wait was cancelled may still land; after that, nothing.
        await asyncio.sleep(0.05)
        seen = len(mock_http.requests())
        await asyncio.sleep(0.1)
        return seen

    seen = asyncio.run(main())
    assert len(mock_http.requests()) == seen
    assert not any(r["path"].endswith("/cancel") for r in mock_http.requests())
