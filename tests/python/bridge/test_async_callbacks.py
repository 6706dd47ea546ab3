"""Every place the library hands a user's callable an item, with an `async def` callable: stream callbacks of
remote models and decorators, the usage emitter (direct, through as_model() and for embeddings), the agent's event
callback, and the pipeline's condition, input mapper and persistence callbacks. One table of sites: the async
callable sees what the plain one sees, in order, one at a time; the call ends as it does with the plain one, for
answers and for exceptions alike; no coroutine is left unawaited."""
import asyncio
import gc
import json
import warnings

import pytest

import anthropic_wire as aw
import gemini_wire as gw
import openai_wire as ow
from travik import (AgentConfig, CachedCompletionModel, ChatMessage, CompletionModel, EmbeddingModel, FallbackModel,
                    PipelineBuilder, ProviderOptions, RetryCompletionModel, Stage, StartEvent, StopEvent, ToolDef,
                    UsageEmitter, UsageRecordingCompletionModel, UsageRecordingEmbeddingModel, Workflow,
                    run_agent_with_callback, step)

USER = [ChatMessage.user("hello")]
CHAT = "/v1/chat/completions"
PIECES = [str(n) for n in range(12)]


class Boom(Exception):
    pass


def options(server, path="/v1"):
    return ProviderOptions(api_key="sk-test", base_url=server.url + path)


def openai(server):
    server.add_route(CHAT, **ow.chat_stream(PIECES))
    return CompletionModel.openai(options=options(server))


def streamed(make_model):
    async def drive(server, callback):
        return await make_model(server).stream(USER, callback)
    return drive


def anthropic(server):
    server.add_route("/v1/messages", **aw.message_stream(aw.stream_events(PIECES)))
    return CompletionModel.anthropic(options=options(server))


def gemini(server):
    server.add_route(gw.stream_path(), **gw.stream(PIECES))
    return CompletionModel.gemini(options=options(server, "/v1beta"))


class Forwarding(UsageEmitter):
    """Hands each event to its callable and returns what it answers: a coroutine from an async one."""

    def emit(self, event):
        return self.callback(event)


def forwarding(callback):
    emitter = Forwarding()
    emitter.callback = callback
    return emitter


def emitted(kind):
    async def drive(server, callback):
        server.add_route(CHAT, **ow.chat_completion("hi there"))
        server.add_route("/v1/embeddings", **ow.embeddings([[0.5] * 4], prompt_tokens=6))
        model = UsageRecordingCompletionModel(CompletionModel.openai(options=options(server)), forwarding(callback),
                                              "acme")
        if kind == "direct":
            return (await model.complete(USER)).content
        if kind == "as_model":
            return (await model.as_model().complete(USER)).content
        source = EmbeddingModel.openai(options=options(server), dimensions=4)
        embedded = await UsageRecordingEmbeddingModel(source, forwarding(callback), "emb").embed(["a"])
        return len(embedded.embeddings)
    return drive


class Scripted(CompletionModel):
    def __init__(self, *answers):
        super().__init__(model_id="scripted")
        self.answers = list(answers)

    async def complete(self, messages, options=None):
        return self.answers.pop(0)


async def agent(server, callback):
    tool = ToolDef(name="add", description="Add.", parameters={"type": "object"}, handler=lambda a: a["a"] + a["b"])
    model = Scripted({"model": "m", "content": None, "tool_calls": [{"id": "c1", "name": "add",
                                                                       "arguments": {"a": 2, "b": 3}}]},
                     {"model": "m", "content": "5", "tool_calls": []})
    result = await run_agent_with_callback(model, USER, tools=[tool], config=AgentConfig(), callback=callback)
    return result.response.content


def add_one(name):
    @step
    async def run(ctx, ev: StartEvent):
        return StopEvent(result={"n": ev.to_dict()["n"] + 1})
    return Workflow(name, [run])


def staged(**callbacks):
    async def drive(server, callback):
        builder = PipelineBuilder("p")
        for name in ("a", "b"):
            builder.stage(Stage(name, add_one(name), **{key: callback for key in callbacks}))
        result = await (await builder.build().start(n=1)).result()
        return result.final_output, [r.skipped for r in result.stage_results]
    return drive


def persisted(method):
    async def drive(server, callback):
        builder = PipelineBuilder("p").stage(Stage("a", add_one("a"))).stage(Stage("b", add_one("b")))
        getattr(builder, method)(callback)
        try:
            result = await (await builder.build().start(n=1)).result()
        except Exception as error:  # what a failing persistence callback does to the run, whatever it is
            return type(error).__name__, str(error)
        return result.final_output
    return drive


# Each site: how to drive it with a callback, what of an item to record, and what a callback answers.
SITES = {
    "stream openai": (streamed(openai), lambda chunk: chunk.get("delta"), None),
    "stream anthropic": (streamed(anthropic), lambda chunk: chunk.get("delta"), None),
    "stream gemini": (streamed(gemini), lambda chunk: chunk.get("delta"), None),
    "stream retry": (streamed(lambda s: RetryCompletionModel(openai(s))), lambda chunk: chunk.get("delta"), None),
    "stream cached": (streamed(lambda s: CachedCompletionModel(openai(s))), lambda chunk: chunk.get("delta"), None),
    "stream fallback": (streamed(lambda s: FallbackModel(openai(s), openai(s))), lambda chunk: chunk.get("delta"),
                        None),
    "stream usage as_model": (
        streamed(lambda s: UsageRecordingCompletionModel(openai(s), forwarding(lambda e: None), "u").as_model()),
        lambda chunk: chunk.get("delta"), None),
    "emit direct": (emitted("direct"), lambda event: event.modality.kind, None),
    "emit as_model": (emitted("as_model"), lambda event: event.modality.kind, None),
    "emit embedding": (emitted("embedding"), lambda event: event.modality.kind, None),
    "agent events": (agent, lambda event: event.kind, None),
    "pipeline condition": (staged(condition=True), lambda state: state.last_result(), True),
    "pipeline condition false": (staged(condition=True), lambda state: state.last_result(), False),
    "pipeline input_mapper": (staged(input_mapper=True), lambda state: state.last_result(), {"n": 7}),
    "pipeline on_persist": (persisted("on_persist"), lambda snapshot: snapshot.current_stage_index, None),
    "pipeline on_persist_json": (persisted("on_persist_json"),
                                 lambda text: json.loads(text)["current_stage_index"], None),
}


async def outcome(drive, server, callback):
    server.reset()
    try:
        return "returned", await drive(server, callback)
    except Exception as error:
        return "raised", type(error).__name__, str(error)


def no_coroutine_left(caught):
    gc.collect()
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []


@pytest.mark.parametrize("site", SITES)
async def test_an_async_callback_runs_for_every_item_in_order(mock_http, site):
    drive, key, answer = SITES[site]
    plain_seen, async_seen, running = [], [], []
    loop = asyncio.get_running_loop()

    def plain(item):
        plain_seen.append(key(item))
        return answer

    async def asynchronous(item):
        assert asyncio.get_running_loop() is loop
        running.append(item)
        assert len(running) == 1, "an item was handed on before the previous callback finished"
        await asyncio.sleep(0)
        async_seen.append(key(item))
        running.pop()
        return answer

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expected = await outcome(drive, mock_http, plain)
        assert await outcome(drive, mock_http, asynchronous) == expected
        # A plain callable that answers a coroutine: the coroutine runs all the same.
        async_seen.clear()
        assert await outcome(drive, mock_http, lambda item: asynchronous(item)) == expected
        no_coroutine_left(caught)
    assert plain_seen and async_seen == plain_seen, expected


@pytest.mark.parametrize("site", SITES)
async def test_an_async_callbacks_exception_is_handled_as_a_plain_ones(mock_http, site, capfd):
    drive, key, _ = SITES[site]

    def plain(item):
        raise Boom("x")

    async def asynchronous(item):
        await asyncio.sleep(0)
        raise Boom("x")

    def reported():
        return sum(line.rstrip().endswith("Boom: x") for line in capfd.readouterr().err.splitlines())

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        capfd.readouterr()
        expected = await outcome(drive, mock_http, plain)
        expected_reports = reported()
        assert await outcome(drive, mock_http, asynchronous) == expected
        assert reported() == expected_reports
        no_coroutine_left(caught)


async def test_cancelling_a_stream_cancels_its_pending_callback(mock_http):
    entered, cancelled = asyncio.Event(), []

    async def on_chunk(chunk):
        entered.set()
        try:
            await asyncio.Event().wait()  # held until the stream is cancelled
        except asyncio.CancelledError:
            cancelled.append(chunk.get("delta"))
            raise

    task = asyncio.ensure_future(openai(mock_http).stream(USER, on_chunk))
    await asyncio.wait_for(entered.wait(), 30)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(100):
        if cancelled:
            break
        await asyncio.sleep(0.01)
    assert len(cancelled) == 1


async def test_an_async_callback_does_not_hold_the_loop(mock_http):
    # While a callback's coroutine waits, the loop runs other work: here the very event it waits for.
    released = asyncio.Event()
    seen = []

    async def on_chunk(chunk):
        if not seen:
            await released.wait()
        seen.append(chunk.get("delta"))

    task = asyncio.ensure_future(openai(mock_http).stream(USER, on_chunk))
    await asyncio.sleep(0)
    released.set()
    assert await asyncio.wait_for(task, 30) is None
    assert "".join(d for d in seen if d) == "".join(PIECES)
