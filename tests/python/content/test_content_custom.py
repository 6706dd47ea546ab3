"""Byte streams in both directions and the callback-backed store: AsyncByteIter over native streams
(stopped early, exhausted, concurrent pulls), Python async iterators pumped into native streams, and
ContentStore.custom: its callables' argument shapes, what they must return, and the error texts."""
import asyncio
import contextvars
import gc
import sys
import weakref

import pytest

import travik
from travik import AsyncByteIter, ContentHandle, ContentKind, ContentStore

H = ContentHandle("h1", ContentKind.Image, mime_type="image/png", byte_size=3, display_name="p.png")


async def pull(stream):
    return [chunk async for chunk in stream]


def store_with(**callbacks):
    async def put(body, hint):
        return ContentHandle("p", ContentKind.Data)

    async def resolve(handle):
        return {"type": "url", "url": "u"}

    async def fetch_bytes(handle):
        return b"abc"

    return ContentStore.custom(**{"put": put, "resolve": resolve, "fetch_bytes": fetch_bytes, **callbacks})


def returning(value):
    """An async callable that ignores its arguments and returns `value`."""
    async def callback(*args):
        return value

    return callback


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_async_byte_iter_cannot_be_constructed():
    with pytest.raises(TypeError):
        AsyncByteIter()


async def test_exhausted_stream_and_iter_identity():
    store = store_with()
    stream = await store.fetch_stream(H)
    assert stream.__aiter__() is stream
    assert await stream.__anext__() == b"abc"
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()


async def test_python_iterator_chunks_of_every_bytes_like_shape_arrive_in_order():
    async def chunks():
        yield b"ab"
        yield bytearray(b"c")
        yield [100, 101]
        yield memoryview(b"f")
        yield b""

    async def fetch_stream(handle):
        return chunks()

    stream = await store_with(fetch_stream=fetch_stream).fetch_stream(H)
    assert await pull(stream) == [b"ab", b"c", b"de", b"f", b""]


@pytest.mark.parametrize("bad", ["text", [1, 256]])
async def test_a_chunk_that_is_not_bytes_ends_the_stream_with_an_error(bad):
    asked = []

    async def chunks():
        yield b"ok"
        asked.append(1)
        yield bad
        asked.append(2)
        yield b"never"

    async def fetch_stream(handle):
        return chunks()

    stream = await store_with(fetch_stream=fetch_stream).fetch_stream(H)
    assert await stream.__anext__() == b"ok"
    with pytest.raises(travik.TravikError) as info:
        await stream.__anext__()
    assert str(info.value) == ("request failed: failed to extract chunk: TypeError: async iterator must yield "
                               "bytes, bytearray, or a buffer-protocol object")
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert asked == [1]


async def test_an_iterator_that_raises_gives_its_chunks_then_the_error():
    async def chunks():
        yield b"1"
        yield b"2"
        raise ValueError("boom")

    async def fetch_stream(handle):
        return chunks()

    stream = await store_with(fetch_stream=fetch_stream).fetch_stream(H)
    got = []
    with pytest.raises(travik.TravikError) as info:
        async for chunk in stream:
            got.append(chunk)
    assert got == [b"1", b"2"]
    assert str(info.value) == "request failed: Python async iterator raised: ValueError: boom"
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


# The pump calls __anext__ itself: what that call raises, StopAsyncIteration included, fails the dispatch; only
# the awaitable's StopAsyncIteration ends the stream.
async def test_an_anext_that_raises_when_called_fails_the_dispatch():
    class Plain:
        def __init__(self):
            self.left = [b"1"]

        def __aiter__(self):
            return self

        def __anext__(self):
            if not self.left:
                raise StopAsyncIteration
            return returning(self.left.pop())()

    stream = await store_with(fetch_stream=returning(Plain())).fetch_stream(H)
    assert await stream.__anext__() == b"1"
    with pytest.raises(travik.TravikError) as info:
        await stream.__anext__()
    assert str(info.value) == "request failed: __anext__ dispatch failed: StopAsyncIteration: "


async def test_a_consumer_that_stops_early_stops_the_producer():
    produced = []
    finished = asyncio.Event()

    async def chunks():
        try:
            for i in range(1000):
                produced.append(i)
                yield bytes([i % 256]) * 10
        finally:
            finished.set()

    async def fetch_stream(handle):
        return chunks()

    stream = await store_with(fetch_stream=fetch_stream).fetch_stream(H)
    assert await stream.__anext__() == b"\0" * 10
    del stream
    await asyncio.sleep(0.2)
    # Bounded read-ahead: the channel of four plus the chunks in hand, never the whole iterator.
    assert len(produced) < 12


async def test_concurrent_pulls_get_consecutive_chunks():
    async def chunks():
        for part in (b"a", b"b", b"c"):
            yield part

    async def fetch_stream(handle):
        return chunks()

    stream = await store_with(fetch_stream=fetch_stream).fetch_stream(H)
    first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
    assert sorted([first, second]) == [b"a", b"b"]
    assert await pull(stream) == [b"c"]


async def test_custom_store_argument_shapes_and_results():
    seen = {}
    var = contextvars.ContextVar("var", default="unset")

    async def put(body, hint):
        seen["put"] = (body, hint, var.get(), asyncio.get_running_loop())
        return ContentHandle("p1", ContentKind.Image)

    async def resolve(handle):
        seen["resolve"] = handle
        return {"type": "url", "url": "u"}

    async def fetch_bytes(handle):
        return [104, 105]

    async def delete(handle):
        seen["delete"] = handle
        return "ignored"

    store = ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch_bytes, delete=delete)
    assert repr(store) == 'ContentStore(CustomContentStore { name: "custom", .. })'
    var.set("caller")
    handle = await store.put(b"ab", kind=ContentKind.Image)
    body, hint, value, loop = seen["put"]
    assert body == {"type": "bytes", "data": [97, 98]} and list(body) == ["type", "data"]
    assert hint == {"kind_hint": "image"} and value == "caller" and loop is asyncio.get_running_loop()
    await store.put("https://x/y", mime_type="a/b", display_name="n", byte_size=7)
    assert seen["put"][0] == {"type": "url", "url": "https://x/y"}
    assert list(seen["put"][1].items()) == [("mime_type", "a/b"), ("display_name", "n"), ("byte_size", 7)]
    assert (handle.id, handle.kind) == ("p1", ContentKind.Image)
    assert await store.resolve(H) == {"type": "url", "url": "u"}
    assert seen["resolve"] is not H and seen["resolve"].display_name == "p.png"
    assert await store.fetch_bytes(H) == b"hi"
    assert await store.metadata(H) == {"kind": "image", "mime_type": "image/png", "byte_size": 3, "display_name": "p.png"}
    assert await pull(await store.fetch_stream(H)) == [b"hi"]  # no fetch_stream: fetch_bytes as one chunk
    assert await store.delete(H) is None and seen["delete"].id == "h1"


async def test_callbacks_run_on_the_loop_without_blocking_it():
    ticks = []

    async def ticker():
        for _ in range(3):
            ticks.append(1)
            await asyncio.sleep(0)

    async def slow_fetch(handle):
        await asyncio.sleep(0.05)
        return b"slow"

    slow = store_with(fetch_bytes=slow_fetch)
    assert (await asyncio.gather(slow.fetch_bytes(H), ticker()))[0] == b"slow"
    assert len(ticks) == 3


def plain_fetch_bytes(handle):
    return b"plain"


async def chunks_generator(handle):
    yield b"a"


async def returns_an_async_generator(handle):
    return chunks_generator(handle)


class AwaitableBytes:
    def __await__(self):
        return returning(b"awaited")().__await__()


@pytest.mark.parametrize(
    "callbacks,call",
    [
        ({"fetch_bytes": plain_fetch_bytes}, lambda s: s.fetch_bytes(H)),
        ({"put": lambda body, hint: ContentHandle("x", ContentKind.Other)}, lambda s: s.put(b"x")),
        ({"resolve": lambda handle: {"type": "url", "url": "u"}}, lambda s: s.metadata(H)),
        ({"fetch_stream": chunks_generator}, lambda s: s.fetch_stream(H)),
        ({"delete": lambda handle: None}, lambda s: s.delete(H)),
    ],
    ids=["plain fetch_bytes", "plain put", "plain resolve", "async generator fetch_stream", "plain delete"],
)
async def test_a_callable_that_returns_no_awaitable_fails_as_cancelled(callbacks, call):
    reported = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, context: reported.append(context.get("exception")))
    try:
        with pytest.raises(travik.ProviderError) as info:
            await call(store_with(**callbacks))
    finally:
        loop.set_exception_handler(None)
    name = next(iter(callbacks))
    assert str(info.value) == f"custom error: {name} raised: CancelledError: "
    assert info.value.provider == "custom" and info.value.status is None
    assert [type(exc) for exc in reported] == [TypeError]


async def test_awaitables_other_than_coroutines_are_awaited():
    store = store_with(fetch_bytes=lambda handle: AwaitableBytes(), fetch_stream=returns_an_async_generator)
    assert await store.fetch_bytes(H) == b"awaited"
    assert await pull(await store.fetch_stream(H)) == [b"a"]


@pytest.mark.parametrize(
    "callbacks,call,text",
    [
        ({"put": None}, lambda s: s.put(b"x"), "custom error: put dispatch failed: TypeError: 'NoneType' object is not callable"),
        ({"put": returning({"id": "x"})}, lambda s: s.put(b"x"),
         "custom error: put() must return a ContentHandle: 'dict' object is not an instance of 'ContentHandle'"),
        ({"put": returning(None)}, lambda s: s.put(b"x"),
         "custom error: put() must return a ContentHandle: 'None' is not an instance of 'ContentHandle'"),
        ({"resolve": returning({"type": "link"})}, lambda s: s.resolve(H),
         "custom error: resolve() result is not a valid MediaSource: "),
        ({"fetch_bytes": returning("str")}, lambda s: s.fetch_bytes(H), "custom error: fetch_bytes() must return bytes: TypeError: "),
        ({"fetch_stream": returning(5)}, lambda s: s.fetch_stream(H),
         "custom error: fetch_stream() must return bytes or AsyncIterator[bytes]"),
    ],
)
async def test_callback_failures_are_custom_provider_errors(callbacks, call, text):
    with pytest.raises(travik.ProviderError) as info:
        await call(store_with(**callbacks))
    assert str(info.value).startswith(text)
    assert info.value.provider == "custom" and info.value.status is None


def raising(exc):
    async def callback(*args):
        raise exc

    return callback


def raising_at_once(exc):
    def callback(*args):
        raise exc

    return callback


@pytest.mark.parametrize(
    "callbacks,call,text",
    [
        ({"fetch_bytes": raising(KeyError("gone"))}, lambda s: s.fetch_bytes(H), "fetch_bytes raised: KeyError: 'gone'"),
        ({"resolve": raising(RuntimeError("no source"))}, lambda s: s.metadata(H),  # metadata runs resolve first
         "resolve raised: RuntimeError: no source"),
        ({"put": raising(ValueError())}, lambda s: s.put(b"x"), "put raised: ValueError: "),
        ({"delete": raising(UnprintableError())}, lambda s: s.delete(H),
         "delete raised: UnprintableError: <exception str() failed>"),
        ({"fetch_stream": raising(asyncio.CancelledError())}, lambda s: s.fetch_stream(H),
         "fetch_stream raised: CancelledError: "),
        ({"put": raising_at_once(ValueError())}, lambda s: s.put(b"x"), "put dispatch failed: ValueError: "),
        ({"resolve": raising_at_once(UnprintableError())}, lambda s: s.resolve(H),
         "resolve dispatch failed: UnprintableError: <exception str() failed>"),
    ],
)
async def test_raised_exceptions_name_their_callback(callbacks, call, text):
    with pytest.raises(travik.ProviderError) as info:
        await call(store_with(**callbacks))
    assert str(info.value) == "custom error: " + text


def test_custom_factory_argument_checks():
    with pytest.raises(TypeError):
        ContentStore.custom(put=None, resolve=None)
    with pytest.raises(TypeError, match="argument 'name'"):
        store_with(name=5)

    class Sub(ContentStore):
        pass

    assert type(Sub.custom(put=None, resolve=None, fetch_bytes=None)) is ContentStore


class Owner:
    """Keeps a callback store whose callables close over it: a cycle that only the collector can end."""

    def __init__(self):
        async def fetch_bytes(handle):
            return self.payload

        self.payload = b"kept"
        self.store = store_with(fetch_bytes=fetch_bytes)


def collect_until(gone):
    for _ in range(5):
        gc.collect()
        if gone():
            return True
    return False


async def test_a_store_in_a_cycle_with_its_callables_is_collected():
    owner = Owner()
    assert await owner.store.fetch_bytes(H) == b"kept"
    owner = weakref.ref(owner)
    assert collect_until(lambda: owner() is None)


async def test_a_store_in_a_cycle_is_kept_while_an_operation_holds_it():
    owner = Owner()
    switch = sys.getswitchinterval()
    sys.setswitchinterval(100)  # the operation's worker does not get to call the callable before the collection
    try:
        operation = owner.store.fetch_bytes(H)
        owner = weakref.ref(owner)
        gc.collect()
        assert owner() is not None
    finally:
        sys.setswitchinterval(switch)
    assert await operation == b"kept"
    assert collect_until(lambda: owner() is None)
