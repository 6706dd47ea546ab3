"""OpenAiProvider.text_to_speech over real HTTP against the shared mock: the request body, the audio result, the
status -> exception mapping, a retry configuration that governs the call, and SpeechRequest / AudioResult."""
import base64
import json

import pytest

import openai_wire as ow
from travik import (AudioResult, AuthError, OpenAiProvider, ProviderError, ProviderOptions, RateLimitError,
                    RetryConfig, SpeechRequest)

KEY = "sk-canary-51aa"
PATH = "/v1/audio/speech"


def provider_on(server, suffix="/v1"):
    return OpenAiProvider(options=ProviderOptions(api_key=KEY, base_url=server.url + suffix))


def sent(server, n=0):
    return json.loads(server.request_body(PATH, n))


@pytest.mark.parametrize("request_fields, body", [
    (dict(text="hi"), {"model": "tts-1", "input": "hi", "voice": "alloy", "response_format": "mp3"}),
    (dict(text="hi", speed=1.5, model="m", voice="v", language="fr", voice_url="https://v/x.wav"),
     {"model": "m", "input": "hi", "voice": "v", "response_format": "mp3", "speed": 1.5,
      "voice_url": "https://v/x.wav"}),
    # Parameters add members; what the body already says wins.
    (dict(text="hi", parameters={"response_format": "wav", "extra": 1}),
     {"model": "tts-1", "input": "hi", "voice": "alloy", "response_format": "mp3", "extra": 1}),
    (dict(text="hi", parameters=[1, 2]), {"model": "tts-1", "input": "hi", "voice": "alloy", "response_format": "mp3"}),
])
async def test_the_request_body(mock_http, request_fields, body):
    mock_http.add_route(PATH, **ow.speech())
    for suffix in ("/v1", "/v1/"):
        await provider_on(mock_http, suffix).text_to_speech(SpeechRequest(**request_fields))
    assert sent(mock_http, 0) == body and sent(mock_http, 1) == body
    headers = [(name.lower(), value) for name, value in mock_http.request_headers(PATH)]
    assert ("authorization", f"Bearer {KEY}") in headers


@pytest.mark.parametrize("content_type, media_type", [("audio/wav", "audio/wav"), (None, "audio/mpeg")])
async def test_the_audio_result(mock_http, content_type, media_type):
    mock_http.add_route(PATH, **ow.speech(ow.SPEECH_BYTES, headers=[["Content-Type", content_type]]))
    result = await provider_on(mock_http).text_to_speech(request=SpeechRequest(text="hi"))
    assert isinstance(result, AudioResult) and repr(result) == "AudioResult(...)"
    (clip,) = result.audio
    assert base64.b64decode(clip.media.base64) == ow.SPEECH_BYTES
    assert clip.media.file_size == len(ow.SPEECH_BYTES) and clip.media.media_type == media_type
    assert clip.duration_seconds is None and result.timing.total_ms is not None


async def test_an_empty_body_gives_one_empty_clip(mock_http):
    mock_http.add_route(PATH, **ow.speech(b""))
    (clip,) = (await provider_on(mock_http).text_to_speech(SpeechRequest(text="hi"))).audio
    assert clip.media.base64 == "" and clip.media.file_size == 0


@pytest.mark.parametrize("status, exception, text", [
    (401, AuthError, "authentication failed"),
    (429, RateLimitError, "rate limited: retry after 2000ms"),
    (500, ProviderError, None),
])
async def test_failures_map_to_the_module_exceptions(mock_http, status, exception, text):
    mock_http.add_route(PATH, **ow.error(status, retry_after="2"))
    with pytest.raises(exception) as raised:
        await provider_on(mock_http).text_to_speech(SpeechRequest(text="hi"))
    assert type(raised.value) is exception
    if text:
        assert str(raised.value) == text
    assert KEY not in str(raised.value)


async def test_a_retry_configuration_governs_the_call(mock_http):
    provider = provider_on(mock_http)
    retried = provider.with_retry_config(RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=1,
                                                     honor_retry_after=False, jitter=False))
    assert type(retried) is OpenAiProvider
    mock_http.add_route(PATH, **ow.error(429, times=1))
    mock_http.add_route(PATH, **ow.speech())
    await retried.text_to_speech(SpeechRequest(text="hi"))
    assert len(mock_http.requests_to(PATH)) == 2
    mock_http.reset()
    mock_http.add_route(PATH, **ow.error(429))
    with pytest.raises(RateLimitError):
        await provider.text_to_speech(SpeechRequest(text="hi"))
    assert len(mock_http.requests_to(PATH)) == 1


def test_arguments(mock_http):
    provider = provider_on(mock_http)
    with pytest.raises(TypeError) as raised:
        provider.text_to_speech("hi")
    assert str(raised.value) == "argument 'request': 'str' object is not an instance of 'SpeechRequest'"
    with pytest.raises(TypeError) as raised:
        provider.text_to_speech(None)
    assert str(raised.value) == "argument 'request': 'None' is not an instance of 'SpeechRequest'"
    request = SpeechRequest(text='say "hi"', speed=1.25)
    assert repr(request) == 'SpeechRequest(text="say \\"hi\\"")'
    assert (request.text, request.speed, request.voice) == ('say "hi"', 1.25, None)
    with pytest.raises(TypeError):
        SpeechRequest("hi")
    with pytest.raises(AttributeError):
        request.text = "x"
    assert mock_http.requests_to(PATH) == []
