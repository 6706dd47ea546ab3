"""Byte streams in both directions and the callback-backed store: AsyncByteIter over native streams
(stopped early, exhausted, concurrent pulls), Python async iterators pumped into native streams, and
ContentStore.custom with async and plain callables, their argument shapes and their error texts."""
import asyncio
import contextvars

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


async def test_plain_callbacks_run_without_blocking_the_loop():
    ticks = []

    def put(body, hint):
        return ContentHandle("sync", ContentKind.Other)

    def resolve(handle):
        return {"type": "base64", "data": "YQ=="}

    def fetch_bytes(handle):
        return b"plain"

    async def ticker():
        for _ in range(3):
            ticks.append(1)
            await asyncio.sleep(0)

    async def slow_fetch(handle):
        await asyncio.sleep(0.05)
        return b"slow"

    store = ContentStore.custom(put=put, resolve=resolve, fetch_bytes=fetch_bytes, name="plain")
    assert repr(store) == 'ContentStore(CustomContentStore { name: "plain", .. })'
    assert (await store.put(b"x")).id == "sync"
    assert await store.resolve(H) == {"data": "YQ==", "type": "base64"}
    assert await store.fetch_bytes(H) == b"plain"
    slow = store_with(fetch_bytes=slow_fetch)
    await asyncio.gather(slow.fetch_bytes(H), ticker())
    assert len(ticks) == 3


@pytest.mark.parametrize(
    "callbacks,call,text",
    [
        ({"put": None}, lambda s: s.put(b"x"), "custom error: put dispatch failed: TypeError: 'NoneType' object is not callable"),
        ({"put": lambda b, h: {"id": "x"}}, lambda s: s.put(b"x"),
         "custom error: put() must return a ContentHandle: 'dict' object is not an instance of 'ContentHandle'"),
        ({"resolve": lambda h: {"type": "link"}}, lambda s: s.resolve(H),
         "custom error: resolve() result is not a valid MediaSource: "),
        ({"fetch_bytes": lambda h: "str"}, lambda s: s.fetch_bytes(H), "custom error: fetch_bytes() must return bytes: TypeError: "),
        ({"fetch_stream": lambda h: 5}, lambda s: s.fetch_stream(H),
         "custom error: fetch_stream() must return bytes or AsyncIterator[bytes]"),
    ],
)
async def test_callback_failures_are_custom_provider_errors(callbacks, call, text):
    with pytest.raises(travik.ProviderError) as info:
        await call(store_with(**callbacks))
    assert str(info.value).startswith(text)
    assert info.value.provider == "custom" and info.value.status is None


async def test_raised_exceptions_name_their_callback():
    async def fetch_bytes(handle):
        raise KeyError("gone")

    async def resolve(handle):
        raise RuntimeError("no source")

    store = store_with(fetch_bytes=fetch_bytes, resolve=resolve)
    with pytest.raises(travik.ProviderError, match=r"^custom error: fetch_bytes raised: KeyError: 'gone'$"):
        await store.fetch_bytes(H)
    with pytest.raises(travik.ProviderError, match=r"^custom error: resolve raised: RuntimeError: no source$"):
        await store.metadata(H)  # metadata runs resolve first


def test_custom_factory_argument_checks():
    with pytest.raises(TypeError):
        ContentStore.custom(put=None, resolve=None)
    with pytest.raises(TypeError, match="argument 'name'"):
        store_with(name=5)

    class Sub(ContentStore):
        pass

    assert type(Sub.custom(put=None, resolve=None, fetch_bytes=None)) is ContentStore
