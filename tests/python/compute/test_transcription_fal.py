"""Transcription.fal: fal's hosted transcription behind the Transcription class, against the loopback mock (fal_wire.py)."""
import asyncio
import json

import pytest

import travik
import fal_wire

NO_KEY = "no API key for fal: set the FAL_KEY environment variable or pass api_key in options"


@pytest.fixture
def stt(mock_http, monkeypatch):
    monkeypatch.setenv("FAL_KEY", "k")
    monkeypatch.setenv("TRAVIK_FAL_POLL_MS", "1")
    return travik.Transcription.fal(options=travik.FalOptions(base_url=mock_http.url + "/q"))


def run(make):
    async def main():
        return await make()
    return asyncio.run(main())


def test_factory_identity(stt):
    assert type(stt) is travik.Transcription
    assert stt.provider_id == "fal"
    assert repr(stt) == "Transcription(provider_id='fal')"
    assert travik.Transcription.fal.__text_signature__ == "(*, options=None)"
    stt.__init__(provider_id="other")  # a library provider keeps what it is
    assert stt.provider_id == "fal"


def test_transcribe_through_the_queue(stt, mock_http):
    mock_http.add_route("", **fal_wire.queue(prefix="/q", states=["IN_QUEUE", "COMPLETED"],
                                             output=fal_wire.transcription_output()))
    request = travik.TranscriptionRequest(audio_url="https://a.example/x.wav", language="en")
    result = run(lambda: stt.transcribe(request))
    assert type(result) is travik.TranscriptionResult
    assert result.text == "Hello there. General Kenobi."
    assert [(s.start, s.end, s.speaker) for s in result.segments] == [(0.0, 1.5, None), (1.5, 4.0, "SPEAKER_01")]
    post = next(r for r in mock_http.requests() if r["method"] == "POST")
    assert post["path"] == "/q/fal-ai/whisper"
    assert json.loads(post["body"])["audio_url"] == "https://a.example/x.wav"
    assert request.audio_url == "https://a.example/x.wav"  # the caller's request is copied, not consumed


def test_factory_refusals(monkeypatch):
    monkeypatch.delenv("FAL_KEY", raising=False)
    for options in (None, travik.FalOptions(api_key="")):
        with pytest.raises(travik.AuthError) as raised:
            travik.Transcription.fal(options=options)
        assert str(raised.value) == NO_KEY
    monkeypatch.setenv("FAL_KEY", "k")
    with pytest.raises(TypeError, match="argument 'options'"):
        travik.Transcription.fal(options={"api_key": "k"})
    with pytest.raises(TypeError):
        travik.Transcription.fal(travik.FalOptions())  # keyword-only


# Failures of the awaited call come out as the module's exception classes, never as built-in ones.
FAILURES = [
    ("validation", {}, lambda: travik.TranscriptionRequest.from_file("a.wav"), travik.ValidationError,
     "needs the audio as a URL"),
    ("compute", {"states": ["COMPLETED"], "output": {"detail": "audio could not be decoded"}},
     lambda: travik.TranscriptionRequest(audio_url="a"), travik.ComputeError, "audio could not be decoded"),
    ("provider", {"submit_status": 500, "submit_body": {"detail": "boom"}},
     lambda: travik.TranscriptionRequest(audio_url="a"), travik.ProviderError, None),
]


@pytest.mark.parametrize("name,script,make,error,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_use_the_library_mapping(stt, mock_http, name, script, make, error, text):
    if script:
        mock_http.add_route("", **fal_wire.queue(prefix="/q", **script))
    with pytest.raises(error, match=text) as raised:
        run(lambda: stt.transcribe(make()))
    if error is travik.ProviderError:
        assert raised.value.provider == "fal" and raised.value.status == 500


def test_transcribe_refuses_other_requests(stt):
    with pytest.raises(TypeError, match="argument 'request'"):
        stt.transcribe({"audio_url": "a"})
