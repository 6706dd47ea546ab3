"""CompletionModel from Python: complete and both stream modes over real HTTP against the shared mock, the error
mapping of each surface, Python subclasses, cancellation, the factories with their options, and the blocking
wrapper."""
import asyncio
import gc
import json
import threading

import pytest

from unbound_proxy import Unbound
import travik
from child_python import run_child
from hanging_server import hanging_server
from instant_openai import InstantOpenAiServer
from rendezvous import Rendezvous
from travik import (AuthError, AzureOptions, BedrockOptions, BlockingCompletionModel, ChatMessage, CompletionModel,
                    CompletionOptions, CompletionResponse, CompletionStream, FalLlmEndpointKind, FalOptions,
                    ProviderOptions)

CHAT = "/v1/chat/completions"
USER = [ChatMessage.user("hello")]


def openai_on(server, **options):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1", **options))


def reply(server, content="hi there", **route):
    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": content}, **route)


def stream_reply(server, pieces=("a", "b", "c"), **route):
    server.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": list(pieces)}, **route)


def error_reply(server, status, message="nope", headers=None):
    body = json.dumps({"error": {"message": message, "type": "x", "code": None}})
    server.add_route(CHAT, status=status, body=body, headers=[["Content-Type", "application/json"]] + (headers or []))


def sent(server, n=0):
    return json.loads(server.request_body(CHAT, n))


# --- complete -------------------------------------------------------------------------------------------------------

async def test_complete_sends_messages_and_options_and_returns_a_response(mock_http):
    reply(mock_http, "hi there")
    model = openai_on(mock_http)
    options = CompletionOptions(temperature=0.7, max_tokens=12, top_p=0.5, model="gpt-x",
                                response_format={"type": "json_object"})
    response = await model.complete((ChatMessage.system("be brief"), ChatMessage.user("hello")), options)
    assert isinstance(response, CompletionResponse)
    assert response.content == "hi there"
    body = sent(mock_http)
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["model"] == "gpt-x" and body["max_completion_tokens"] == 12
    assert abs(body["temperature"] - 0.7) < 1e-6 and body["top_p"] == 0.5
    assert json.dumps({"type": "json_object"}) in json.dumps(body["response_format"])


async def test_options_none_and_absent_send_the_same_request(mock_http):
    reply(mock_http)
    model = openai_on(mock_http)
    await model.complete(USER)
    await model.complete(messages=USER, options=None)
    await model.complete([], CompletionOptions())
    assert sent(mock_http, 0) == sent(mock_http, 1)
    assert sent(mock_http, 2)["messages"] == []


@pytest.mark.parametrize("status, headers, exception, text", [
    (401, [], ValueError, "authentication failed: "),
    (429, [["Retry-After", "2"]], RuntimeError, "LLM error: rate limited: retry after 2000ms"),
    (500, [], RuntimeError, "LLM error: openai HTTP 500 at "),
])
async def test_complete_errors_map_to_builtin_exceptions(mock_http, status, headers, exception, text):
    error_reply(mock_http, status, headers=headers)
    with pytest.raises(exception) as raised:
        await openai_on(mock_http).complete(USER)
    assert type(raised.value) is exception and str(raised.value).startswith(text)


@pytest.mark.parametrize("call, exception, text", [
    (lambda m: m.complete("hello"), TypeError, "argument 'messages'"),
    (lambda m: m.complete({"role": "user"}), TypeError, "argument 'messages'"),
    (lambda m: m.complete([{"role": "user"}]), TypeError,
     "argument 'messages': 'dict' object is not an instance of 'ChatMessage'"),
    (lambda m: m.complete(USER, {"temperature": 1}), TypeError,
     "argument 'options': 'dict' object is not an instance of 'CompletionOptions'"),
    (lambda m: m.complete(USER, CompletionOptions(response_format=object())), TypeError, ""),
    (lambda m: m.stream("hello"), TypeError, "argument 'messages'"),
    (lambda m: m.stream(USER, options=1), TypeError, "argument 'options'"),
])
async def test_argument_errors_are_raised_by_the_call(mock_http, call, exception, text):
    model = openai_on(mock_http)
    with pytest.raises(exception, match=None) as raised:
        call(model)
    assert str(raised.value).startswith(text)
    assert mock_http.requests_to(CHAT) == []


def test_receiver_must_be_a_completion_model():
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'CompletionModel'$"):
        CompletionModel.complete(1, USER)


async def test_a_bare_model_has_no_model_to_run():
    model = CompletionModel()
    assert model.model_id == "" and repr(model) == "CompletionModel(model_id='')"
    with pytest.raises(NotImplementedError, match=r"^subclass must override complete\(\)$"):
        model.complete(USER)
    with pytest.raises(NotImplementedError, match=r"^subclass must override stream\(\)$"):
        model.stream(USER)


def test_unknown_constructor_arguments_are_refused_by_init():
    with pytest.raises(TypeError):
        CompletionModel(unknown=1)
    CompletionModel.__new__(CompletionModel, 1, 2, x=3)  # __new__ ignores them


# --- streaming ------------------------------------------------------------------------------------------------------

async def test_iterator_mode_opens_lazily_and_yields_dicts(mock_http):
    stream_reply(mock_http)
    stream = openai_on(mock_http).stream(USER)
    assert isinstance(stream, CompletionStream) and repr(stream) == "CompletionStream(...)"
    assert stream.__aiter__() is stream
    assert mock_http.requests_to(CHAT) == []
    chunks = [chunk async for chunk in stream]
    assert "".join(c.get("delta", "") for c in chunks) == "abc"
    order = ["delta", "tool_calls", "finish_reason", "reasoning_delta", "citations", "artifacts"]
    for chunk in chunks:
        assert {"tool_calls", "citations", "artifacts"} <= set(chunk)
        assert list(chunk) == [key for key in order if key in chunk]
    assert chunks[-1]["finish_reason"] == "stop" and "delta" not in chunks[-1]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()


def test_a_stream_made_without_a_model_refuses_every_kind_of_step():
    bare = CompletionStream.__new__(CompletionStream)
    for step in (bare.__anext__, lambda: anext(bare), lambda: bare.__aiter__().__anext__()):
        with pytest.raises(TypeError, match=r"^'CompletionStream' object is not initialized$"):
            step()


async def test_two_steps_started_together_get_consecutive_chunks(mock_http):
    stream_reply(mock_http, pieces=("x", "y", "z"))
    stream = openai_on(mock_http).stream(USER)
    first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
    third = await stream.__anext__()
    # Consecutive chunks, in the order the steps took the stream.
    assert sorted([first.get("delta"), second.get("delta")]) == ["", "x"] and third.get("delta") == "y"


async def test_long_streams_read_together_keep_their_order(mock_http):
    # More chunks than are read ahead, a consumer that pauses now and then, and several streams on one loop.
    pieces = [f"<{i}>" for i in range(300)]
    stream_reply(mock_http, pieces=pieces)
    model = openai_on(mock_http)

    async def read(n):
        text = []
        async for chunk in model.stream(USER):
            text.append(chunk.get("delta") or "")
            if len(text) % (50 + n) == 0:
                await asyncio.sleep(0.01)
        return "".join(text)
    assert await asyncio.gather(*(read(n) for n in range(8))) == ["".join(pieces)] * 8


async def test_a_stream_nobody_reads_stops_reading_from_the_server():
    # Far more than socket buffers and the read-ahead hold together: a reader that never waits for room takes it
    # all in while the consumer pauses, and the server gets to write its last byte.
    total, block = 600_000, 2_000
    written, finished = [0], asyncio.Event()

    async def handle(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        try:
            for start in range(0, total, block):
                body = "".join(f'data: {{"choices":[{{"index":0,"delta":{{"content":"<{i}>"}}}}]}}\n\n'
                               for i in range(start, start + block)).encode()
                writer.write(f"{len(body):x}\r\n".encode() + body + b"\r\n")
                await writer.drain()
                written[0] = start + block
            finished.set()
        except ConnectionError:
            pass
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    async with server:
        url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1"
        stream = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url)).stream(USER)
        first = [(await stream.__anext__()).get("delta") for _ in range(3)]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(finished.wait(), 2)
        assert 0 < written[0] < total
        # Read on: the stream goes on where it paused, in order.
        rest = [(await stream.__anext__()).get("delta") for _ in range(5000)]
        assert [d for d in first + rest if d] == [f"<{i}>" for i in range(len(first + rest) - first.count(""))]
        del stream
        gc.collect()


async def test_a_step_of_a_dropped_stream_still_completes(mock_http):
    stream_reply(mock_http, pieces=("first", "second"))
    assert (await openai_on(mock_http).stream(USER).__anext__()).get("delta") in ("", "first")


def test_one_stream_read_from_two_loops_in_turn(mock_http):
    stream_reply(mock_http, pieces=[str(i) for i in range(100)])
    stream = openai_on(mock_http).stream(USER)

    async def take(n):
        return [(await stream.__anext__()).get("delta") or "" for _ in range(n)]

    async def rest():
        return [chunk.get("delta") or "" async for chunk in stream]
    head = asyncio.run(take(3))
    box = []
    thread = threading.Thread(target=lambda: box.append(asyncio.run(rest())))
    thread.start()
    thread.join(30)
    assert "".join(head + box[0]) == "".join(str(i) for i in range(100))


def test_one_stream_read_from_two_loops_in_turn_on_one_thread(mock_http):
    stream_reply(mock_http, pieces=[str(i) for i in range(100)])
    stream = openai_on(mock_http).stream(USER)

    async def take(n):
        return [(await stream.__anext__()).get("delta") or "" for _ in range(n)]

    async def rest():
        return [chunk.get("delta") or "" async for chunk in stream]
    head, tail = asyncio.run(take(3)), asyncio.run(rest())
    assert "".join(head + tail) == "".join(str(i) for i in range(100))


async def unwrap_gathered(step):
    return (await asyncio.gather(step))[0]


async def awaited_twice(step):
    first = await step
    assert await step is first
    return first


# How callers hand a step to asyncio: each must get the chunk, whether the step had it at hand or waited.
STEP_USES = {
    "await": lambda step: step,
    "ensure_future": asyncio.ensure_future,
    "wait_for": lambda step: asyncio.wait_for(step, 30),
    "shield": asyncio.shield,
    "gather": unwrap_gathered,
    "awaited twice": awaited_twice,
}


@pytest.mark.parametrize("use", STEP_USES)
async def test_every_step_works_with_asyncio_helpers(mock_http, use):
    pieces = [str(i) for i in range(150)]
    stream_reply(mock_http, pieces=pieces)
    stream = openai_on(mock_http).stream(USER)
    text = []
    while True:
        try:
            chunk = await STEP_USES[use](stream.__anext__())
        except StopAsyncIteration:
            break
        assert isinstance(chunk, dict)
        text.append(chunk.get("delta") or "")
    assert "".join(text) == "".join(pieces)


async def test_dropping_a_stream_part_read_drops_the_connection():
    dropped, answered = asyncio.Event(), asyncio.Event()

    async def handle(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        events = [f'data: {{"choices":[{{"index":0,"delta":{{"content":"{i}"}}}}]}}\n\n' for i in range(3)]
        body = "".join(events).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     f"{len(body):x}\r\n".encode() + body + b"\r\n")
        await writer.drain()
        answered.set()
        while await reader.read(1024):
            pass
        dropped.set()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    async with server:
        url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1"
        stream = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url)).stream(USER)
        await stream.__anext__()
        await asyncio.wait_for(answered.wait(), 10)
        del stream
        gc.collect()
        await asyncio.wait_for(dropped.wait(), 10)


@pytest.mark.parametrize("wrap", [
    lambda model: model,
    travik.RetryCompletionModel,
    travik.CachedCompletionModel,
    lambda model: travik.FallbackModel(model, model),
], ids=["model", "retry", "cached", "fallback"])
async def test_callback_mode_calls_in_order_and_awaits_async_callbacks(mock_http, wrap):
    stream_reply(mock_http, pieces=[str(i) for i in range(20)])
    model = wrap(openai_on(mock_http))
    seen, running = [], []

    async def on_chunk(chunk):
        running.append(1)
        assert len(running) == 1, "a chunk was handed on before the previous callback finished"
        await asyncio.sleep(0.001 if len(seen) % 3 == 0 else 0)
        seen.append(chunk.get("delta"))
        running.pop()

    assert await model.stream(USER, on_chunk) is None
    assert "".join(d for d in seen if d) == "".join(str(i) for i in range(20))
    assert seen[-1] is None  # the closing chunk was awaited too

    # A plain callback that returns a coroutine: the coroutine is awaited all the same.
    returned = []

    async def body(chunk):
        await asyncio.sleep(0)
        returned.append(chunk.get("delta"))

    mock_http.reset()
    stream_reply(mock_http)
    assert await model.stream(USER, lambda chunk: body(chunk)) is None
    assert "".join(d for d in returned if d) == "abc"

    plain = []
    mock_http.reset()
    stream_reply(mock_http)
    assert await model.stream(USER, on_chunk=plain.append, options=None) is None
    assert "".join(c.get("delta", "") for c in plain) == "abc"


@pytest.mark.parametrize("make_callback", ["sync", "async"])
async def test_a_callback_that_raises_ends_the_stream_with_its_exception(mock_http, make_callback):
    stream_reply(mock_http, pieces=("1", "2", "3", "4", "5"))
    calls = []

    class Boom(Exception):
        pass

    def sync(chunk):
        calls.append(chunk)
        if len(calls) == 3:
            raise Boom("third")

    async def async_(chunk):
        sync(chunk)

    with pytest.raises(Boom, match="^third$"):
        await openai_on(mock_http).stream(USER, sync if make_callback == "sync" else async_)
    assert len(calls) == 3


async def test_callback_streams_at_once_each_see_their_own_chunks_in_order():
    # Streams in callback mode at once: each callback sees its own stream's chunks in order, as iterating gives
    # them; a callback's exception ends its stream alone; async callbacks are awaited between chunks.
    class Boom(Exception):
        pass

    streams = 60
    seen = [[] for _ in range(streams)]

    def callback_of(n):
        def sync(chunk):
            seen[n].append(chunk.get("delta"))
            if n % 10 == 3 and len(seen[n]) == 7:
                raise Boom(str(n))

        async def async_(chunk):
            await asyncio.sleep(0)
            sync(chunk)
        return async_ if n % 10 == 5 else sync

    with InstantOpenAiServer(stream_chunks=50) as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
        expected = [chunk.get("delta") async for chunk in model.stream(USER)]
        ends = await asyncio.gather(*(model.stream(USER, callback_of(n)) for n in range(streams)),
                                    return_exceptions=True)
    assert len(expected) > 50
    for n, end in enumerate(ends):
        if n % 10 == 3:
            assert type(end) is Boom and str(end) == str(n) and seen[n] == expected[:7], n
        else:
            assert end is None and seen[n] == expected, n


async def test_a_callback_that_blocks_does_not_hold_up_another_stream():
    # Each stream's first callback waits, with the interpreter lock let go, for the other stream: the first until
    # the second has been handed its last chunk, the second until the first is waiting. Neither may wait for the
    # other's callback to return.
    first_waiting, second_done = threading.Event(), threading.Event()
    first_waited, second_waited = [], []

    def first(chunk):
        if not first_waited:
            first_waiting.set()
            first_waited.append(second_done.wait(10))

    def second(chunk):
        if not second_waited:
            second_waited.append(first_waiting.wait(10))
        if chunk.get("finish_reason"):
            second_done.set()

    with InstantOpenAiServer(stream_chunks=20) as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
        await asyncio.gather(model.stream(USER, first), model.stream(USER, second))
    assert first_waited == second_waited == [True]


async def test_callbacks_that_wait_for_one_another_hold_up_no_stream():
    # Twice as many streams as the runtime has workers, each first callback waiting (the interpreter lock let go)
    # until every stream has reached its own: streams placed beside a waiting callback, or read there, go on.
    rendezvous = Rendezvous()
    with InstantOpenAiServer(stream_chunks=4) as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
        await asyncio.gather(*(model.stream(USER, rendezvous.on_first_call()) for _ in range(rendezvous.count)))
    assert rendezvous.waited == [True] * rendezvous.count


async def test_stream_errors_differ_by_mode(mock_http):
    error_reply(mock_http, 401, "bad key")
    model = openai_on(mock_http)
    with pytest.raises(AuthError):
        await model.stream(USER).__anext__()
    with pytest.raises(RuntimeError, match="^authentication failed: ") as raised:
        await model.stream(USER, lambda chunk: None)
    assert type(raised.value) is RuntimeError


async def test_a_stream_after_an_opening_error_is_exhausted(mock_http):
    error_reply(mock_http, 500)
    stream = openai_on(mock_http).stream(USER)
    with pytest.raises(travik.ProviderError):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


NO_LOOP = ("no running event loop: this call must be awaited inside a running event loop, in an `async def` "
           "function (for example one run by asyncio.run(main()))")


def test_without_a_running_loop(mock_http):
    model = openai_on(mock_http)
    for call in (lambda: model.complete(USER), model.load, model.is_loaded,
                 lambda: asyncio.run(model.complete(USER))):  # the call runs before asyncio.run has a loop
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == NO_LOOP
    stream = model.stream(USER)
    assert isinstance(stream, CompletionStream)
    with pytest.raises(RuntimeError, match="^no running event loop: this call must be awaited"):
        stream.__anext__()
    with pytest.raises(RuntimeError, match="^no running event loop: this call must be awaited"):
        openai_on(mock_http).stream(USER, print)
    assert mock_http.requests() == []


def test_completion_stream_cannot_be_made_or_subclassed():
    with pytest.raises(TypeError):
        CompletionStream()
    with pytest.raises(TypeError):
        type("S", (CompletionStream,), {})


# --- cancellation and concurrency -----------------------------------------------------------------------------------

async def test_cancelling_complete_drops_the_connection():
    server, url, arrived, dropped = await hanging_server()
    async with server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url))
        call = asyncio.ensure_future(model.complete(USER))
        await asyncio.wait_for(arrived.wait(), 10)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        await asyncio.wait_for(dropped.wait(), 10)


async def test_a_stream_whose_first_step_was_cancelled_ends_instead_of_wedging():
    server, url, arrived, dropped = await hanging_server()
    async with server:
        stream = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=url)).stream(USER)
        step = asyncio.ensure_future(stream.__anext__())
        await asyncio.wait_for(arrived.wait(), 10)
        step.cancel()
        with pytest.raises(asyncio.CancelledError):
            await step
        await asyncio.wait_for(dropped.wait(), 10)
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()


async def test_a_thousand_concurrent_completions():
    # Ten thousand run in bench/concurrent_completions_bench.py.
    with InstantOpenAiServer() as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
        responses = await asyncio.gather(*(model.complete(USER) for _ in range(1_000)))
        assert len(responses) == 1_000 and all(r.content == "ok" for r in responses)


@pytest.mark.parametrize("limit, calls", [
    (300, 3_000),  # far more calls than descriptors: the rest wait for a connection
    (1_200, 800),  # a connection open per call fits only at one descriptor each
])
def test_concurrent_completions_beyond_the_descriptor_limit_all_succeed(limit, calls):
    done = run_child(f"""
        import asyncio, resource
        from instant_openai import InstantOpenAiServer
        from travik import ChatMessage, CompletionModel, ProviderOptions

        async def main():
            with InstantOpenAiServer() as server:
                resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
                calls = (model.complete([ChatMessage.user("hello")]) for _ in range({calls}))
                out = await asyncio.gather(*calls, return_exceptions=True)
                wrong = [r for r in out if isinstance(r, BaseException) or r.content != "ok"]
                print(len(wrong), wrong[:1])

        asyncio.run(main())
    """, timeout=120)
    assert done.stdout == "0 []\n"


async def test_calls_started_survive_the_model_object(mock_http):
    reply(mock_http, "still here", delay=0.05)
    model = openai_on(mock_http)
    calls = [model.complete(USER), model.complete(USER)]
    del model
    gc.collect()
    assert [r.content for r in await asyncio.gather(*calls)] == ["still here"] * 2


# --- local-model control --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [lambda s: openai_on(s), lambda s: CompletionModel(), lambda s: SubclassEcho()])
async def test_models_without_a_local_engine(mock_http, make):
    model = make(mock_http)
    load = model.load()
    with pytest.raises(NotImplementedError, match=r"^load\(\) is only supported for local in-process providers "
                                                  r"\(mistral.rs, llama.cpp, candle\)$"):
        await load
    with pytest.raises(NotImplementedError, match=r"^unload\(\) is only supported for local in-process providers$"):
        await model.unload()
    assert await model.is_loaded() is False
    assert await model.vram_bytes() is None


# --- Python subclasses ----------------------------------------------------------------------------------------------

class SubclassEcho(CompletionModel):
    """Answers with the number of messages and the options it was given."""

    def __init__(self, **config):
        super().__init__(**config)
        self.calls = []

    async def complete(self, messages, options=None):
        self.calls.append((messages, options))
        await asyncio.sleep(0)
        return {"model": "echo", "content": f"{len(messages)} messages"} if options is None else {
            "model": "echo", "content": f"temperature {options.temperature:.1f}"}


def test_subclass_configuration():
    echo = SubclassEcho(model_id="echo-1", context_length=8192, base_url="http://x", max_output_tokens=5,
                        vram_estimate_bytes=0, pricing=travik.ModelPricing(input_per_million=1.0))
    assert echo.model_id == "echo-1" and repr(echo).startswith("CompletionModel(model_id='echo-1')")
    echo.__init__(base_url="http://y")
    assert echo.model_id == ""
    with pytest.raises(TypeError, match="argument 'pricing'"):
        SubclassEcho(pricing={"input_per_million": 1})
    with pytest.raises(OverflowError):
        SubclassEcho(context_length=-1)
    with pytest.raises(TypeError):
        SubclassEcho("positional")


def test_init_on_a_factory_model_changes_nothing(mock_http):
    model = openai_on(mock_http, model="gpt-base")
    model.__init__(model_id="other")
    assert model.model_id == "gpt-base"


def test_a_subclass_that_skips_the_base_init_reads_as_empty():
    class Lazy(CompletionModel):
        def __init__(self):
            pass

    lazy = Lazy()
    assert lazy.model_id == "" and repr(lazy) == "CompletionModel(model_id='')"
    with pytest.raises(NotImplementedError):
        lazy.complete(USER)


def test_factories_build_the_base_class_even_through_a_subclass(mock_http):
    model = SubclassEcho.openai(options=ProviderOptions(api_key="k"))
    assert type(model) is CompletionModel


async def test_subclass_through_the_blocking_wrapper_inside_a_running_loop(mock_http):
    reply(mock_http, "warm")
    await openai_on(mock_http).complete(USER)  # this loop has handed out an awaitable
    echo = SubclassEcho()
    blocking = BlockingCompletionModel(echo)
    assert blocking.model_id == "subclass" and repr(blocking) == "BlockingCompletionModel(model_id='subclass')"
    response = await asyncio.to_thread(blocking.complete, USER)
    assert response.content == "1 messages" and echo.calls[0][1] is None
    response = await asyncio.to_thread(blocking.complete, USER + USER, CompletionOptions(temperature=0.25))
    assert response.content == "temperature 0.2" or response.content == "temperature 0.3"
    assert [type(m) for m in echo.calls[1][0]] == [ChatMessage, ChatMessage]


class Broken(CompletionModel):
    def __init__(self, behaviour):
        super().__init__(model_id="broken")
        self.behaviour = behaviour

    def complete(self, messages, options=None):
        if self.behaviour == "raise_at_call":
            raise ValueError("at call")
        if self.behaviour == "plain_value":
            return {"model": "plain"}
        if self.behaviour == "unbound_answer":
            return Unbound()
        if self.behaviour == "raise_bare_at_call":
            raise KeyError()
        if self.behaviour == "generator_answer":
            return (part for part in ())

        async def run():
            if self.behaviour == "raise_in_coroutine":
                raise KeyError("in coroutine")
            if self.behaviour == "raise_bare_in_coroutine":
                raise KeyError()
            return {"content": "no model key"}
        return run()


@pytest.mark.parametrize("behaviour, text", [
    ("raise_at_call", "LLM error: subclass error: dispatch setup failed: RuntimeError: subclass complete() raised "
                      "before yielding a coroutine: ValueError: at call"),
    # An exception whose str() is empty reads as its name alone, wherever it was raised.
    ("raise_bare_at_call", "LLM error: subclass error: dispatch setup failed: RuntimeError: subclass complete() "
                           "raised before yielding a coroutine: KeyError"),
    ("raise_in_coroutine", "LLM error: subclass error: subclass complete() raised: KeyError: 'in coroutine'"),
    ("raise_bare_in_coroutine", "LLM error: subclass error: subclass complete() raised: KeyError"),
    ("bad_result", "LLM error: subclass error: failed to decode subclass complete() result: ValueError: subclass "
                   "complete() must return CompletionResponse or a compatible dict: missing field `model`"),
    ("plain_value", "LLM error: subclass error: subclass complete() raised: CancelledError: "),
    # Not awaitable, although asyncio takes a generator for a coroutine.
    ("generator_answer", "LLM error: subclass error: subclass complete() raised: CancelledError: "),
    ("unbound_answer", "LLM error: subclass error: dispatch setup failed: KeyError: 'unbound'"),
])
async def test_subclass_failures_reach_native_callers_as_texts(mock_http, behaviour, text):
    reply(mock_http)
    await openai_on(mock_http).complete(USER)
    blocking = BlockingCompletionModel(Broken(behaviour))
    with pytest.raises(RuntimeError) as raised:
        await asyncio.to_thread(blocking.complete, USER)
    assert str(raised.value) == text


# The loop is looked for first: without one, `complete` is not called at all.
@pytest.mark.parametrize("model", [SubclassEcho(), Broken("raise_at_call")], ids=["echo", "raising at call"])
def test_subclass_through_the_blocking_wrapper_without_any_loop(model):
    blocking = BlockingCompletionModel(model)
    with pytest.raises(RuntimeError, match="^LLM error: subclass error: dispatch setup failed: RuntimeError: "
                                           "no running event loop$"):
        threading_result(lambda: blocking.complete(USER))


def threading_result(function):
    """Runs `function` on a new thread (no event loop there) and returns or raises what it did."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001 (handed back to the test)
            outcome["error"] = error
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# --- the blocking wrapper -------------------------------------------------------------------------------------------

def test_blocking_model_from_threads_without_a_loop(mock_http):
    reply(mock_http, "from a thread")
    blocking = BlockingCompletionModel(openai_on(mock_http))
    assert threading_result(lambda: blocking.complete(USER)).content == "from a thread"
    results = []
    threads = [threading.Thread(target=lambda: results.append(blocking.complete(USER).content)) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == ["from a thread"] * 8


@pytest.mark.parametrize("status, exception, text", [
    (401, ValueError, "authentication failed: "),
    (500, RuntimeError, "LLM error: openai HTTP 500"),
])
def test_blocking_model_errors(mock_http, status, exception, text):
    error_reply(mock_http, status)
    with pytest.raises(exception) as raised:
        BlockingCompletionModel(openai_on(mock_http)).complete(USER)
    assert type(raised.value) is exception and str(raised.value).startswith(text)


def test_blocking_model_arguments(mock_http):
    with pytest.raises(TypeError, match="^argument 'model': 'str' object is not an instance of 'CompletionModel'$"):
        BlockingCompletionModel("gpt")
    blocking = BlockingCompletionModel(openai_on(mock_http))
    with pytest.raises(TypeError, match="argument 'messages'"):
        blocking.complete("hello")
    assert mock_http.requests_to(CHAT) == []


# --- factories and their options ------------------------------------------------------------------------------------

PRESETS = [  # (factory, provider name, key variable, default base URL host)
    ("openai", "openai", "OPENAI_API_KEY"),
    ("openrouter", "openrouter", "OPENROUTER_API_KEY"),
    ("groq", "groq", "GROQ_API_KEY"),
    ("together", "together", "TOGETHER_API_KEY"),
    ("mistral", "mistral", "MISTRAL_API_KEY"),
    ("deepseek", "deepseek", "DEEPSEEK_API_KEY"),
    ("fireworks", "fireworks", "FIREWORKS_API_KEY"),
    ("perplexity", "perplexity", "PERPLEXITY_API_KEY"),
    ("xai", "xai", "XAI_API_KEY"),
    ("cohere", "cohere", "COHERE_API_KEY"),
]


@pytest.mark.parametrize("factory, provider, variable", PRESETS)
async def test_preset_factories(mock_http, monkeypatch, factory, provider, variable):
    monkeypatch.delenv(variable, raising=False)
    make = getattr(CompletionModel, factory)
    for options in (None, ProviderOptions(api_key="")):
        with pytest.raises(AuthError) as raised:
            make(options=options) if options is not None else make()
        assert str(raised.value) == (f"no API key for {provider}: set the {variable} environment variable or pass "
                                     f"api_key in options")
    options = ProviderOptions(api_key="sk-1", model="m-1", base_url=mock_http.url + "/v1")
    model = make(options=options)
    options.model = "changed"
    assert type(model) is CompletionModel and model.model_id == "m-1"
    reply(mock_http)
    assert (await model.complete(USER)).content == "hi there"
    assert {k.lower(): v for k, v in mock_http.request_headers(CHAT)}["authorization"] == "Bearer sk-1"
    with pytest.raises(TypeError):
        make(options)  # options are keyword-only
    with pytest.raises(TypeError, match="^argument 'options': 'AzureOptions' object is not an instance of "
                                        "'ProviderOptions'$"):
        make(options=AzureOptions("r", "d"))


async def test_azure_factory_encodes_the_deployment_as_one_segment(mock_http):
    model = CompletionModel.azure(options=AzureOptions("res", "dep/../x?y", api_key="k", base_url=mock_http.url))
    mock_http.add_route("/openai/deployments/dep%2F..%2Fx%3Fy/chat/completions", build="openai_wire.chat_completion",
                        args={"content": "azure"})
    assert (await model.complete(USER)).content == "azure"
    with pytest.raises(TypeError, match="^argument 'options': 'None' is not an instance of 'AzureOptions'$"):
        CompletionModel.azure(options=None)
    with pytest.raises(TypeError, match="^argument 'options': 'ProviderOptions' object is not an instance of "
                                        "'AzureOptions'$"):
        CompletionModel.azure(options=ProviderOptions())


async def test_bedrock_factory(mock_http, monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    with pytest.raises(AuthError, match="AWS_ACCESS_KEY_ID"):
        CompletionModel.bedrock(options=BedrockOptions("us-east-1"))
    model = CompletionModel.bedrock(options=BedrockOptions("us-east-1", api_key="k", base_url=mock_http.url + "/v1"))
    reply(mock_http, "bedrock")
    assert (await model.complete(USER)).content == "bedrock"
    with pytest.raises(TypeError, match="'None' is not an instance of 'BedrockOptions'"):
        CompletionModel.bedrock(options=None)


@pytest.mark.parametrize("factory", ["ollama", "lm_studio"])
async def test_local_server_factories(mock_http, factory):
    make = getattr(CompletionModel, factory)
    port = int(mock_http.url.rsplit(":", 1)[1])
    model = make("127.0.0.1", port, "llama3")
    assert model.model_id == "llama3"
    reply(mock_http, "local")
    assert (await model.complete(USER)).content == "local"
    assert sent(mock_http)["model"] == "llama3"
    assert make(host="[::1]", port=11434, model="m").model_id == "m"
    assert make("localhost", 0, "m").model_id == "m"
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        make("localhost", 70000, "m")
    with pytest.raises(TypeError, match="argument 'port'"):
        make("localhost", "11434", "m")
    with pytest.raises(TypeError, match="argument 'host'"):
        make(1, 11434, "m")


@pytest.mark.parametrize("host", ["evil.com/path", "a?b", "a#b", "user@host", "a b", "a\tb", "a\nb", "", "[::1",
                                  "[::1]/x", "a\x00b"])
def test_local_server_hosts_that_would_change_the_url_are_refused(host):
    for make in (CompletionModel.ollama, CompletionModel.lm_studio):
        with pytest.raises(ValueError, match="^host must be a host name or an IP address"):
            make(host, 11434, "m")


def test_option_classes():
    default = ProviderOptions()
    assert (default.api_key, default.model, default.base_url) == (None, None, None)
    assert repr(default) == "ProviderOptions(model=None, base_url=None)"
    options = ProviderOptions(api_key="secret", model='a"b\n', base_url="")
    assert "secret" not in repr(options) and repr(options) == 'ProviderOptions(model=Some("a\\"b\\n"), base_url=Some(""))'
    options.model = None
    assert options.model is None and options.api_key == "secret"
    with pytest.raises(TypeError, match="argument 'value'"):
        options.model = 1
    with pytest.raises(TypeError, match="argument 'api_key'"):
        ProviderOptions(api_key=1)
    with pytest.raises(TypeError):
        ProviderOptions("positional")
    with pytest.raises(AttributeError):
        options.other = 1
    with pytest.raises(AttributeError):
        del options.model
    assert ProviderOptions() != ProviderOptions() and {ProviderOptions(): 1}

    azure = AzureOptions(resource_name="my-resource", deployment_name="gpt-4o")
    assert repr(azure) == 'AzureOptions(resource_name="my-resource", deployment_name="gpt-4o", api_version=None)'
    with pytest.raises(TypeError, match="argument 'value'"):
        azure.deployment_name = None
    assert azure.deployment_name == "gpt-4o"
    with pytest.raises(TypeError):
        AzureOptions("only-one")
    assert repr(BedrockOptions("")) == 'BedrockOptions(region="")'

    fal = FalOptions()
    assert (fal.enterprise, fal.auto_route_modality) == (False, True)
    assert repr(fal) == "FalOptions(model=None, enterprise=false)"
    assert not hasattr(fal, "endpoint")
    FalOptions(endpoint=FalLlmEndpointKind.AnyLlm, enterprise=True)
    for bad in ({"endpoint": 0}, {"endpoint": "OpenAiChat"}, {"enterprise": 1}, {"auto_route_modality": None}):
        with pytest.raises(TypeError, match=f"argument '{next(iter(bad))}'"):
            FalOptions(**bad)

    for cls in (ProviderOptions, AzureOptions, BedrockOptions, FalOptions, FalLlmEndpointKind, CompletionOptions):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    import copy
    import pickle
    with pytest.raises(TypeError):
        copy.copy(ProviderOptions())
    with pytest.raises(TypeError):
        pickle.dumps(ProviderOptions())


def test_fal_endpoint_kind_members():
    members = [FalLlmEndpointKind.OpenAiChat, FalLlmEndpointKind.OpenAiResponses, FalLlmEndpointKind.OpenAiEmbeddings,
               FalLlmEndpointKind.OpenRouter, FalLlmEndpointKind.AnyLlm]
    assert FalLlmEndpointKind.OpenAiChat is members[0]
    for value, member in enumerate(members):
        assert int(member) == value and member == value and value == member and member == member
        assert str(member) == repr(member) == f"FalLlmEndpointKind.{['OpenAiChat', 'OpenAiResponses', 'OpenAiEmbeddings', 'OpenRouter', 'AnyLlm'][value]}"
        assert member != "OpenAiChat"
    assert members[0] != members[1]
    with pytest.raises(TypeError):
        hash(members[0])
    with pytest.raises(TypeError):
        members[0] < members[1]
    with pytest.raises(TypeError):
        FalLlmEndpointKind()


def test_completion_options_values():
    options = CompletionOptions()
    assert [options.temperature, options.max_tokens, options.top_p, options.model, options.tools,
            options.response_format] == [None] * 6
    options = CompletionOptions(1, 4294967295, 0.7, "")
    assert options.temperature == 1.0 and options.top_p == 0.699999988079071 and options.model == ""
    assert options.max_tokens == 4294967295
    for bad in (4294967296, -1):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            CompletionOptions(max_tokens=bad)
    with pytest.raises(TypeError, match="argument 'max_tokens'"):
        CompletionOptions(max_tokens="1")
    with pytest.raises(TypeError, match="argument 'tools'"):
        CompletionOptions(tools=["not a tool"])
    assert CompletionOptions(tools=[]).tools == []
    schema = {"type": "object"}
    options.response_format = schema
    assert options.response_format is schema
    options.temperature = None
    assert options.temperature is None
    with pytest.raises(TypeError, match="argument 'temperature'"):
        options.temperature = "hot"


# --- model information ----------------------------------------------------------------------------------------------

def test_model_info():
    info = travik.ModelInfo(id="m", provider="p")
    assert (info.id, info.provider, info.name, info.context_length, info.pricing) == ("m", "p", None, None, None)
    assert repr(info) == 'ModelInfo(id="m", provider="p", context_length=None)'
    pricing = travik.ModelPricing(input_per_million=1.5, per_image=0.25)
    info = travik.ModelInfo(id='q"', provider="p", name="n", context_length=32, pricing=pricing,
                            capabilities={"vision": True, "unknown": 3})
    assert repr(info) == 'ModelInfo(id="q\\"", provider="p", context_length=Some(32))'
    first, second = info.pricing, info.pricing
    assert first is not second and first.input_per_million == 1.5 and first.per_image == 0.25
    assert first.output_per_million is None
    with pytest.raises(TypeError, match="^argument 'capabilities'"):
        travik.ModelInfo(id="m", provider="p", capabilities=["vision"])
    with pytest.raises(TypeError, match="^'int' object is not an instance of"):
        travik.ModelInfo(id="m", provider="p", capabilities={"vision": 1})
    with pytest.raises(OverflowError):
        travik.ModelInfo(id="m", provider="p", context_length=-1)
    with pytest.raises(TypeError, match="^argument 'pricing'"):
        travik.ModelInfo(id="m", provider="p", pricing={"input_per_million": 1})
    with pytest.raises(TypeError, match="^argument 'id'"):
        travik.ModelInfo(id=1, provider="p")
    with pytest.raises(TypeError):
        travik.ModelInfo("m", "p")
    with pytest.raises(TypeError):
        type("Sub", (travik.ModelInfo,), {})
    with pytest.raises(AttributeError):
        info.id = "x"


@pytest.mark.parametrize("model_id, prices, expected", [
    ("info-image-only", {"per_image": 0.04}, (0.0, 0.0, 0.04, None)),
    ("info-tokens", {"input_per_million": 1.5, "output_per_million": 2.0, "per_second": 0.5}, (1.5, 2.0, None, 0.5)),
    ("info-no-price", {}, None),
    ("info-no-pricing", None, None),
])
def test_register_from_model_info(model_id, prices, expected):
    pricing = None if prices is None else travik.ModelPricing(**prices)
    assert travik.register_from_model_info(travik.ModelInfo(id=model_id, provider="p", pricing=pricing)) is None
    found = travik.lookup_pricing(model_id)
    if expected is None:
        assert found is None
    else:
        assert (found.input_per_million, found.output_per_million, found.per_image, found.per_second) == expected


def test_register_from_model_info_refuses_other_objects():
    with pytest.raises(TypeError, match="info"):
        travik.register_from_model_info(travik.ModelPricing(input_per_million=1.0, output_per_million=1.0))
