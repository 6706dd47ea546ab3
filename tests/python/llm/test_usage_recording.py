"""Usage recording from Python: UsageEmitter subclasses (plain and `async def` emit) and NoopUsageEmitter behind
UsageRecordingCompletionModel and UsageRecordingEmbeddingModel, against the shared mock over real HTTP: one event
per successful call, delivered before the awaited result, none for a failure; the fields of the events; run ids;
emitters that raise; and the refusals."""
import asyncio
import gc
import json
import threading
import uuid
import warnings

import pytest

import openai_wire as ow
import travik
from travik import (BlockingCompletionModel, ChatMessage, CompletionModel, CompletionOptions, EmbeddingModel,
                    NoopUsageEmitter, ProviderOptions, UsageEmitter, UsageRecordingCompletionModel,
                    UsageRecordingEmbeddingModel)

CHAT = "/v1/chat/completions"
EMBED = "/v1/embeddings"
USER = [ChatMessage.user("hello")]


class _StandInModality:
    def __init__(self, kind):
        self.kind = kind


class _StandInUsageEvent:
    """The public constructor of UsageEvent, for builds that do not have the events family yet."""

    def __init__(self, *, provider, model, modality=None, run_id=None, cost_usd=None, **counters):
        self.provider, self.model, self.modality, self.run_id, self.cost_usd = provider, model, modality, run_id, cost_usd
        for name, value in counters.items():
            setattr(self, name, value)


@pytest.fixture(autouse=True)
def usage_event_class(monkeypatch):
    """The module's UsageEvent (a stand-in with the same constructor where the build has none)."""
    if not hasattr(travik, "UsageEvent"):
        modality = type("Modality", (), {name: staticmethod(lambda kind=kind: _StandInModality(kind))
                                         for name, kind in [("llm", "Llm"), ("embedding", "Embedding")]})
        monkeypatch.setattr(travik, "Modality", modality, raising=False)
        monkeypatch.setattr(travik, "UsageEvent", _StandInUsageEvent, raising=False)
    return travik.UsageEvent


def openai_on(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))


def reply(server, content="hi there", **args):
    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": content, **args})


class Recorder(UsageEmitter):
    def __init__(self):
        super().__init__()
        self.events = []

    def emit(self, event):
        self.events.append(event)


class AsyncRecorder(UsageEmitter):
    def __init__(self):
        super().__init__()
        self.events = []

    async def emit(self, event):
        await asyncio.sleep(0)  # a real suspension: the body runs on the loop, not in one step
        self.events.append(event)


# --- completion -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("emitter_class", [Recorder, AsyncRecorder])
async def test_one_event_per_successful_call_before_the_result(mock_http, emitter_class):
    reply(mock_http, usage={"prompt_tokens": 7, "completion_tokens": 3, "reasoning_tokens": 2})
    emitter = emitter_class()
    run = "67E55044-10B1-426F-9247-BB680E5FE0C8"
    model = UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme", run_id=run)
    response = await model.complete(USER, CompletionOptions(model="other-model"))
    assert response.content == "hi there"
    assert len(emitter.events) == 1
    event = emitter.events[0]
    assert (event.provider, event.model) == ("acme", "gpt-4.1")  # the wrapped model's id, not the options'
    assert event.modality.kind == "Llm"
    assert (event.prompt_tokens, event.completion_tokens, event.total_tokens, event.reasoning_tokens) == (7, 3, 10, 2)
    assert event.run_id == run.lower() and event.cost_usd == response.cost
    await model.complete(USER)
    assert len(emitter.events) == 2 and emitter.events[1].run_id == run.lower()


@pytest.mark.parametrize("emitter_class", [Recorder, AsyncRecorder])
async def test_a_failed_call_emits_nothing(mock_http, emitter_class):
    mock_http.add_route(CHAT, build="openai_wire.error", args={"status": 400})
    emitter = emitter_class()
    with pytest.raises(RuntimeError, match="^LLM error: "):
        await UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme").complete(USER)
    assert emitter.events == []


async def test_a_response_without_usage_gives_zero_counters(mock_http):
    reply(mock_http, usage=False)
    emitter = Recorder()
    await UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme").complete(USER)
    event = emitter.events[0]
    assert [getattr(event, name) for name in ("prompt_tokens", "completion_tokens", "total_tokens",
                                              "reasoning_tokens", "cached_input_tokens", "audio_input_tokens",
                                              "audio_output_tokens")] == [0] * 7


async def test_noop_emitter_runs_no_python_for_events(mock_http, monkeypatch, usage_event_class):
    built = []
    monkeypatch.setattr(travik, "UsageEvent", lambda **fields: built.append(fields))
    reply(mock_http)
    emitter = NoopUsageEmitter()
    assert isinstance(emitter, UsageEmitter) and repr(emitter) == "NoopUsageEmitter()"
    model = UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme")
    assert (await model.complete(USER)).content == "hi there"
    assert built == []


async def test_run_ids_are_drawn_once_per_decorator(mock_http):
    reply(mock_http)
    first, second = Recorder(), Recorder()
    a = UsageRecordingCompletionModel(openai_on(mock_http), first, "acme")
    b = UsageRecordingCompletionModel(openai_on(mock_http), second, "acme", None)
    for model in (a, b, a):
        await model.complete(USER)
    assert first.events[0].run_id == first.events[1].run_id != second.events[0].run_id
    assert uuid.UUID(first.events[0].run_id).version == 4
    braced = Recorder()
    await UsageRecordingCompletionModel(openai_on(mock_http), braced, "acme",
                                        "{67e55044-10b1-426f-9247-bb680e5fe0c8}").complete(USER)
    assert braced.events[0].run_id == "67e55044-10b1-426f-9247-bb680e5fe0c8"


async def test_stream_through_as_model_emits_once_with_the_streams_usage(mock_http):
    reply(mock_http, times=1)
    priced = (await openai_on(mock_http).complete(USER)).cost  # the same counts and model, read whole
    assert priced is not None
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["Hel", "lo"]})
    emitter = Recorder()
    recording = UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme")
    model = recording.as_model()
    assert type(model) is CompletionModel and model.model_id == "gpt-4.1"
    chunks = [chunk async for chunk in model.stream(USER)]
    assert "".join(chunk.get("delta", "") for chunk in chunks) == "Hello"
    assert all("usage" not in chunk for chunk in chunks)  # the chunk dicts keep their keys
    assert len(emitter.events) == 1
    event = emitter.events[0]
    assert (event.prompt_tokens, event.completion_tokens, event.total_tokens) == (19, 10, 29)
    assert event.cost_usd == pytest.approx(priced)
    assert json.loads(mock_http.request_body(CHAT, 1))["stream_options"] == {"include_usage": True}


@pytest.mark.parametrize("mode", ["iterator", "callback"])
async def test_a_stream_without_usage_emits_once_with_zero_counters(mock_http, mode):
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["Hel", "lo"], "usage": False})
    emitter = Recorder()
    model = UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme").as_model()
    if mode == "iterator":
        async for _ in model.stream(USER):
            pass
    else:
        await model.stream(USER, lambda chunk: None)
    assert len(emitter.events) == 1
    event = emitter.events[0]
    assert (event.total_tokens, event.prompt_tokens, event.cost_usd) == (0, 0, None)


async def test_an_emit_that_raises_is_a_warning_and_the_call_succeeds(mock_http, capfd):
    class Raising(UsageEmitter):
        def emit(self, event):
            raise ValueError("sink is full")

    class AsyncRaising(UsageEmitter):
        async def emit(self, event):
            raise KeyError("late")

    reply(mock_http)
    for emitter in (Raising(), AsyncRaising(), UsageEmitter()):
        response = await UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme").complete(USER)
        assert response.content == "hi there"
    err = capfd.readouterr().err
    assert "PyHostUsageEmitter: subclass emit() raised: ValueError: sink is full" in err
    assert "PyHostUsageEmitter: subclass emit() raised: KeyError: 'late'" in err
    assert "PyHostUsageEmitter: subclass emit() raised: NotImplementedError: subclass must override emit()" in err


async def test_an_emit_may_itself_wait_on_a_blocking_model(mock_http):
    """emit runs inside a blocking section: a synchronous model call made from it gets runtime workers even while
    many recorded calls are in flight, so nothing deadlocks."""
    reply(mock_http)

    class Auditing(UsageEmitter):
        def __init__(self):
            super().__init__()
            self.answers = []

        def emit(self, event):
            self.answers.append(BlockingCompletionModel(openai_on(mock_http)).complete(USER).content)

    emitter = Auditing()
    model = UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme")
    responses = await asyncio.wait_for(asyncio.gather(*(model.complete(USER) for _ in range(12))), 60)
    assert [r.content for r in responses] == ["hi there"] * 12
    assert emitter.answers == ["hi there"] * 12


def test_blocking_callers_reach_a_plain_emit_and_never_drop_a_coroutine(mock_http, recwarn):
    """From a thread with no event loop anywhere: a plain emit runs, and so does the body of an async one (on a
    private loop), never left as an un-awaited coroutine."""
    reply(mock_http)
    plain, later = Recorder(), AsyncRecorder()
    outcomes = []

    def run():
        for emitter in (plain, later):
            blocking = BlockingCompletionModel(
                UsageRecordingCompletionModel(openai_on(mock_http), emitter, "acme").as_model())
            outcomes.append(blocking.complete(USER).content)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    gc.collect()
    assert outcomes == ["hi there", "hi there"]
    assert (len(plain.events), len(later.events)) == (1, 1)
    assert not [w for w in recwarn if "was never awaited" in str(w.message)]


@pytest.mark.parametrize("build, exception, text", [
    (lambda m: UsageRecordingCompletionModel(m, object(), "p"), TypeError,
     "^expected NoopUsageEmitter or UsageEmitter subclass$"),
    (lambda m: UsageRecordingCompletionModel(m, type("E", (), {"emit": lambda s, e: None})(), "p"), TypeError,
     "^expected NoopUsageEmitter or UsageEmitter subclass$"),
    (lambda m: UsageRecordingCompletionModel(m, Recorder(), "p", "not-a-uuid"), ValueError,
     "^invalid run_id UUID: "),
    (lambda m: UsageRecordingCompletionModel("m", Recorder(), "p"), TypeError, "argument 'model'"),
    (lambda m: UsageRecordingCompletionModel(m, Recorder(), 3), TypeError, "argument 'provider_label'"),
    (lambda m: UsageRecordingCompletionModel(m, Recorder(), "p", 5), TypeError, "argument 'run_id'"),
    (lambda m: UsageEmitter(1), TypeError, r"^UsageEmitter\.__new__\(\) takes 0 positional arguments but 1 was given$"),
    (lambda m: type("NeedsNew", (UsageEmitter,), {"__init__": lambda self, label: None})("x"), TypeError,
     r"^UsageEmitter\(\) takes no arguments$"),
    (lambda m: UsageEmitter().emit(None), NotImplementedError, "^subclass must override emit\\(\\)$"),
])
def test_refusals(build, exception, text):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:9/v1"))
    with pytest.raises(exception, match=text):
        build(model)


def test_reprs_and_noop_emit():
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:9/v1"))
    recording = UsageRecordingCompletionModel(model, NoopUsageEmitter(), "p")
    assert repr(recording) == "UsageRecordingCompletionModel(model_id='gpt-4.1')" and recording.model_id == "gpt-4.1"
    assert NoopUsageEmitter().emit(None) is None
    with pytest.raises(TypeError):
        type("Sub", (NoopUsageEmitter,), {})


# --- embeddings -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("emitter_class", [Recorder, AsyncRecorder])
async def test_embedding_events(mock_http, emitter_class):
    mock_http.add_route(EMBED, **ow.embeddings([[0.5] * 4, [0.25] * 4], prompt_tokens=6))
    emitter = emitter_class()
    source = EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=mock_http.url + "/v1"),
                                   dimensions=4)
    model = UsageRecordingEmbeddingModel(source, emitter, "emb")
    assert repr(model) == "UsageRecordingEmbeddingModel(model_id='text-embedding-3-small', dimensions=4)"
    assert (model.model_id, model.dimensions) == ("text-embedding-3-small", 4)
    response = await model.embed(["a", "b"])
    assert len(response.embeddings) == 2
    event = emitter.events[0]
    assert (event.provider, event.model, event.modality.kind) == ("emb", "text-embedding-3-small", "Embedding")
    assert (event.prompt_tokens, event.total_tokens, event.completion_tokens, event.reasoning_tokens) == (6, 6, 0, 0)
    with pytest.raises(TypeError):
        model.embed("a")


def test_embedding_model_without_a_provider_is_refused():
    class Mine(EmbeddingModel):
        async def embed(self, texts):
            return None

    with pytest.raises(ValueError, match="^UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider$"):
        UsageRecordingEmbeddingModel(Mine(), Recorder(), "p")
    with pytest.raises(TypeError, match="^expected NoopUsageEmitter"):
        UsageRecordingEmbeddingModel(EmbeddingModel.openai(options=ProviderOptions(api_key="k")), object(), "p")
