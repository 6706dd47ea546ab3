"""complete_batch, BatchConfig and BatchResult: order of outcomes, the concurrency limit, summed usage and cost."""
import asyncio
import random

import pytest

import openai_wire
from instant_openai import InstantOpenAiServer
from travik import (BatchConfig, BatchResult, ChatMessage, CompletionModel, CompletionOptions, CustomProvider,
                    ProviderOptions, TokenUsage, complete_batch)


class Echo(CompletionModel):
    """Echoes the last message after a random short wait; "fail" fails. Tracks calls in flight."""

    def __init__(self, usage=None, cost=None):
        super().__init__(model_id="echo")
        self.usage, self.cost = usage, cost
        self.active = self.peak = self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        self.active += 1
        self.peak = max(self.peak, self.active)
        try:
            await asyncio.sleep(random.random() / 1000)
            text = messages[-1].content if messages else "<empty>"
            if text == "fail":
                raise ValueError("refused")
            response = {"model": "echo", "content": text}
            if self.usage is not None:
                response["usage"] = self.usage
            if self.cost is not None:
                response["cost"] = self.cost
            return response
        finally:
            self.active -= 1


class Recorder(CompletionModel):
    """Records the order in which its calls start."""

    def __init__(self):
        super().__init__(model_id="recorder")
        self.started = []

    async def complete(self, messages, options=None):
        self.started.append(messages[-1].content)
        return {"model": "recorder", "content": messages[-1].content}


class RecordingHost(CustomProvider):
    """The same as a custom provider's host."""

    def __init__(self, provider_id):
        super().__init__(provider_id)
        self.started = []

    async def complete(self, request):
        self.started.append(request["messages"][-1]["content"])
        return {"model": "recorder", "content": request["messages"][-1]["content"]}


def conversations(*texts):
    return [[ChatMessage.user(text)] for text in texts]


def test_batch_config():
    assert repr(BatchConfig()) == repr(BatchConfig.unlimited()) == "BatchConfig(concurrency=0)"
    assert repr(BatchConfig(concurrency=4)) == "BatchConfig(concurrency=4)" and BatchConfig(concurrency=4).concurrency == 4
    with pytest.raises(OverflowError):
        BatchConfig(concurrency=-1)
    with pytest.raises(TypeError, match="argument 'concurrency'"):
        BatchConfig(concurrency=None)
    with pytest.raises(AttributeError):
        BatchConfig().concurrency = 3
    with pytest.raises(TypeError):
        BatchResult()


async def test_empty_batch():
    model = Echo()
    result = await complete_batch(model, [])
    assert (result.responses, result.errors, result.total_usage, result.total_cost) == ([], [], None, None)
    assert (result.success_count, result.failure_count, len(result)) == (0, 0, 0)
    assert repr(result) == "BatchResult(total=0, succeeded=0, failed=0, cost=None)" and model.calls == 0


async def test_outcomes_in_input_order_with_failures():
    result = await complete_batch(Echo(cost=0.25), conversations("a", "fail", "c") + [[]])
    assert [r.content if r else None for r in result.responses] == ["a", None, "c", "<empty>"]
    assert result.errors[0] is None and result.errors[1].endswith("ValueError: refused")
    assert (result.success_count, result.failure_count, len(result)) == (3, 1, 4)
    assert result.total_cost == 0.75 and repr(result) == "BatchResult(total=4, succeeded=3, failed=1, cost=Some(0.75))"
    first, second = result.responses[0], result.responses[0]
    assert first is not second and first.content == second.content


@pytest.mark.parametrize("config, concurrency, limit", [(BatchConfig(concurrency=2), 8, 2), (None, 3, 3), (None, 1, 1)])
async def test_concurrency_limit(config, concurrency, limit):
    model = Echo()
    result = await complete_batch(model, conversations(*[str(i) for i in range(40)]), config=config,
                                  concurrency=concurrency)
    assert model.peak == limit and [r.content for r in result.responses] == [str(i) for i in range(40)]


async def test_usage_sums_saturate_and_skip_failures():
    big = {"prompt_tokens": 4_000_000_000, "completion_tokens": 1, "total_tokens": 4_000_000_001}
    result = await complete_batch(Echo(usage=big), conversations("a", "fail", "b"))
    usage = result.total_usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (4294967295, 2, 4294967295)
    all_failed = await complete_batch(Echo(usage=big, cost=1.0), conversations("fail", "fail"))
    assert all_failed.total_usage is None and all_failed.total_cost is None and all_failed.failure_count == 2


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(requests="hi"), TypeError, "argument 'requests': Can't extract `str` to `Vec`"),
    (dict(requests=["hi"]), TypeError, "argument 'requests': Can't extract `str` to `Vec`"),
    (dict(requests=3), TypeError, "argument 'requests': 'int' object is not an instance of 'Sequence'"),
    (dict(requests=[[1]]), TypeError, "argument 'requests': 'int' object is not an instance of 'ChatMessage'"),
    (dict(model=1), TypeError, "argument 'model': 'int' object is not an instance of 'CompletionModel'"),
    (dict(config=1), TypeError, "argument 'config': 'int' object is not an instance of 'BatchConfig'"),
    (dict(config=BatchConfig(), concurrency=-1), OverflowError, None),
    (dict(concurrency=None), TypeError, "argument 'concurrency'"),
    (dict(options=1), TypeError, "argument 'options': 'int' object is not an instance of 'CompletionOptions'"),
    (dict(options=CompletionOptions(response_format={"x": object()})), TypeError, None),
])
async def test_argument_errors(kwargs, error, text):
    base = dict(model=Echo(), requests=conversations("a"))
    base.update(kwargs)
    with pytest.raises(error, match=text):
        complete_batch(**base)


def test_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        complete_batch(Echo(), [])


async def test_thousand_requests_against_the_instant_mock():
    with InstantOpenAiServer() as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))
        result = await complete_batch(model, conversations(*[f"q{i}" for i in range(1000)]), concurrency=64,
                                      options=CompletionOptions(max_tokens=8))
    assert (result.success_count, result.failure_count, len(result)) == (1000, 0, 1000)
    assert all(r.content == "ok" for r in result.responses)
    one = openai_wire.chat_completion_object("ok")["usage"]
    usage = result.total_usage
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (
        1000 * one["prompt_tokens"], 1000 * one["completion_tokens"], 1000 * one["total_tokens"])


async def test_options_reach_every_request(mock_http):
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=mock_http.url + "/v1"))
    mock_http.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "x"})
    result = await complete_batch(model, conversations("a", "b"), options=CompletionOptions(temperature=0.5))
    assert result.success_count == 2
    import json
    bodies = [json.loads(mock_http.request_body("/v1/chat/completions", n)) for n in range(2)]
    assert {b["messages"][0]["content"] for b in bodies} == {"a", "b"} and all(b["temperature"] == 0.5 for b in bodies)


@pytest.mark.parametrize("concurrency", [0, 3])
@pytest.mark.parametrize("kind", ["subclass", "custom provider"])
async def test_python_models_start_their_calls_in_input_order(kind, concurrency):
    texts = [str(i) for i in range(24)]
    for _ in range(30):
        recorder = Recorder() if kind == "subclass" else RecordingHost("rec")
        model = recorder if kind == "subclass" else recorder.inner
        result = await complete_batch(model, conversations(*texts), concurrency=concurrency)
        assert [r.content for r in result.responses] == texts
        assert recorder.started == texts
