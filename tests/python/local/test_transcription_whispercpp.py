"""Transcription.whispercpp: the local whisper.cpp backend behind the Transcription class, which in this build
checks its options and the request's audio and then ends at the missing engine."""

import pytest

import travik
from travik import Transcription, TranscriptionRequest, WhisperOptions

NOT_AVAILABLE = "whisper.cpp engine not available -- build with the `engine` feature"


def test_factory_identity():
    for stt in (Transcription.whispercpp(), Transcription.whispercpp(options=None),
                Transcription.whispercpp(options=WhisperOptions(device="cpu", language="en", diarize=True))):
        assert type(stt) is Transcription
        assert stt.provider_id == "whispercpp"
        assert repr(stt) == "Transcription(provider_id='whispercpp')"
    stt.__init__(provider_id="other")  # a library provider keeps what it is
    assert stt.provider_id == "whispercpp"
    assert Transcription.whispercpp.__text_signature__ == "(*, options=None)"


@pytest.mark.parametrize("options, text", [
    (WhisperOptions(device=""), "whisper.cpp invalid options: device must not be empty when specified"),
    (WhisperOptions(device="", language=""), "whisper.cpp invalid options: device must not be empty when specified"),
    (WhisperOptions(language=""), "whisper.cpp invalid options: language must not be empty when specified"),
])
def test_factory_refusals(options, text):
    with pytest.raises(RuntimeError) as raised:
        Transcription.whispercpp(options=options)
    assert type(raised.value) is RuntimeError and str(raised.value) == text
    with pytest.raises(TypeError, match="'options'"):
        Transcription.whispercpp(options=travik.PiperOptions())
    with pytest.raises(TypeError):
        Transcription.whispercpp(WhisperOptions())  # keyword-only


def audio_requests(tmp_path):
    clip = tmp_path / "clip.wav"
    clip.write_bytes(b"RIFF")
    return clip, [
        # (request, exception class, message or its start)
        (TranscriptionRequest.from_file(str(clip)), travik.ProviderError, NOT_AVAILABLE),
        (TranscriptionRequest(audio_url=str(clip)), travik.ProviderError, NOT_AVAILABLE),
        (TranscriptionRequest(audio_url=str(clip), diarize=True), travik.UnsupportedError,
         "speaker diarization is not yet supported by the whisper.cpp backend"),
        (TranscriptionRequest(audio_url="https://a.example/x.wav"), travik.UnsupportedError,
         "whisper.cpp does not support remote URLs"),
        (TranscriptionRequest(audio_url=""), travik.ProviderError,
         "transcription request has neither `audio_source` nor `audio_url`"),
    ]


async def test_transcribe_checks_the_audio_then_ends_at_the_missing_engine(tmp_path):
    stt = Transcription.whispercpp()
    _, cases = audio_requests(tmp_path)
    for request, error, text in cases:
        with pytest.raises(error) as raised:
            await stt.transcribe(request)
        assert text in str(raised.value), (request, str(raised.value))
        if error is travik.ProviderError:
            assert raised.value.provider == "whispercpp"
    with pytest.raises(TypeError, match="'request'"):
        stt.transcribe("clip.wav")
