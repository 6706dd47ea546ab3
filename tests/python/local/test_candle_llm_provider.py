"""CandleLlmProvider and CandleInferenceResult from Python: construction and its checks, the load refusals that
need no hub, and the result record."""
import pytest

import travik
from travik import CandleInferenceResult, CandleLlmOptions, CandleLlmProvider, ChatMessage


def test_construction_and_repr():
    p = CandleLlmProvider()
    assert p.model_id == "candle-local" and repr(p) == "CandleLlmProvider(model_id='candle-local')"
    assert CandleLlmProvider(options=None).model_id == "candle-local"
    options = CandleLlmOptions(model_id="org/model")
    p = CandleLlmProvider(options=options)
    options.model_id = "other/model"
    assert p.model_id == "org/model" and repr(p) == "CandleLlmProvider(model_id='org/model')"
    with pytest.raises(TypeError):
        CandleLlmProvider(options)
    with pytest.raises(TypeError, match="argument 'options'"):
        CandleLlmProvider(options="org/model")
    with pytest.raises(TypeError):
        type("Sub", (CandleLlmProvider,), {})


@pytest.mark.parametrize("kwargs, tail", [
    ({"model_id": "", "device": ""}, "model_id must not be empty when specified"),
    ({"model_id": "org/m", "device": ""}, "device must not be empty when specified"),
])
def test_empty_texts_are_refused_at_construction(kwargs, tail):
    with pytest.raises(travik.CandleLlmError) as raised:
        CandleLlmProvider(options=CandleLlmOptions(**kwargs))
    assert str(raised.value) == "candle LLM invalid options: " + tail
    assert isinstance(raised.value, travik.ProviderError)


@pytest.mark.parametrize("kwargs, tail", [
    ({}, "model_id is required for engine init"),
    ({"model_id": "org/m", "device": "cuda:0"}, "unsupported device: cuda:0"),
    ({"model_id": "org/m", "context_length": 0}, "context_length must be between 1 and 2147483647, got 0"),
    ({"model_id": "org/m", "context_length": 2**31}, "context_length must be between 1 and 2147483647, got 2147483648"),
    ({"model_id": "../m"}, "model_id '../m' is not a hub repository id"),
])
async def test_load_refusals(kwargs, tail, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # nothing may be asked of a hub
    p = CandleLlmProvider(options=CandleLlmOptions(**kwargs))
    text = "candle-llm error: candle LLM invalid options: " + tail
    for call in [p.load, lambda: p.complete([ChatMessage.user("hi")]),
                 lambda: p.stream([ChatMessage.user("hi")], 42)]:
        with pytest.raises(travik.CandleLlmError) as raised:
            await call()
        assert str(raised.value) == text and raised.value.args == (text,)
    assert await p.is_loaded() is False
    assert await p.unload() is None


def test_argument_errors_raise_from_the_call():
    p = CandleLlmProvider()
    with pytest.raises(TypeError, match="messages"):
        p.complete("hi")
    with pytest.raises(TypeError, match="options"):
        p.stream([], print, options=3)


def test_inference_result():
    r = CandleInferenceResult(content="hi", prompt_tokens=3, completion_tokens=5, total_time_secs=2.0)
    assert (r.content, r.prompt_tokens, r.completion_tokens, r.total_time_secs) == ("hi", 3, 5, 2.0)
    assert repr(r) == "CandleInferenceResult(prompt_tokens=3, completion_tokens=5, total_time_secs=2)"
    quarter = CandleInferenceResult(content="", prompt_tokens=0, completion_tokens=0, total_time_secs=0.25)
    assert repr(quarter).endswith("total_time_secs=0.25)")
    assert CandleInferenceResult(content="", prompt_tokens=2**64 - 1, completion_tokens=0,
                                 total_time_secs=1).prompt_tokens == 2**64 - 1
    with pytest.raises(OverflowError):
        CandleInferenceResult(content="", prompt_tokens=-1, completion_tokens=0, total_time_secs=1.0)
    with pytest.raises(TypeError):
        CandleInferenceResult(prompt_tokens=1, completion_tokens=0, total_time_secs=1.0)
    with pytest.raises(AttributeError):
        r.content = "x"
    with pytest.raises(TypeError):
        type("Sub", (CandleInferenceResult,), {})
