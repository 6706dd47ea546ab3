"""AsyncByteIter over native content streams: chunk order, the end ("stream exhausted" for ever after),
concurrent pulls, and a consumer that stops early."""
import asyncio
import gc
import weakref

import pytest

from travik import AsyncByteIter, ContentStore


async def pull(stream):
    return [chunk async for chunk in stream]


@pytest.fixture
def payload():
    return bytes(range(256)) * 64  # 16 KiB: four 4 KiB chunks from the local-file store


def test_async_byte_iter_cannot_be_constructed():
    with pytest.raises(TypeError):
        AsyncByteIter()


async def test_chunks_arrive_in_order_then_the_stream_is_exhausted(tmp_path, payload):
    store = ContentStore.local_file(tmp_path)
    handle = await store.put(payload)
    stream = await store.fetch_stream(handle)
    assert stream.__aiter__() is stream
    chunks = await pull(stream)
    assert [len(c) for c in chunks] == [4096] * 4 and b"".join(chunks) == payload
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^stream exhausted$"):
            await stream.__anext__()


async def test_empty_content_is_one_empty_chunk_from_the_default_stream():
    store = ContentStore.in_memory()
    handle = await store.put(b"")
    assert await pull(await store.fetch_stream(handle)) == [b""]


async def test_concurrent_pulls_get_consecutive_chunks(tmp_path, payload):
    store = ContentStore.local_file(tmp_path)
    stream = await store.fetch_stream(await store.put(payload))
    first, second = await asyncio.gather(stream.__anext__(), stream.__anext__())
    assert first + second == payload[:8192]
    assert b"".join(await pull(stream)) == payload[8192:]


async def test_a_consumer_that_stops_early_releases_the_file(tmp_path):
    store = ContentStore.local_file(tmp_path)
    big = b"x" * (4096 * 64)
    handle = await store.put(big)
    for _ in range(20):  # each abandoned stream must let go of its producer, or the runtime would pile up
        stream = await store.fetch_stream(handle)
        assert await stream.__anext__() == b"x" * 4096
        del stream
        gc.collect()
    assert await store.fetch_bytes(handle) == big
    await store.delete(handle)
    assert list(tmp_path.iterdir()) == []


async def test_an_abandoned_stream_lets_go_of_its_source_while_the_read_ahead_is_full():
    from travik import ContentHandle, ContentKind

    pulls = 0
    released = asyncio.Event()
    loop = asyncio.get_running_loop()
    watch = []

    async def endless():
        nonlocal pulls
        while True:
            pulls += 1
            yield b"x"

    async def fetch_stream(handle):
        source = endless()
        watch.append(weakref.ref(source, lambda _: loop.call_soon_threadsafe(released.set)))
        return source

    async def unused(*args):
        raise AssertionError("not called")

    store = ContentStore.custom(put=unused, resolve=unused, fetch_bytes=unused, fetch_stream=fetch_stream)
    stream = await store.fetch_stream(ContentHandle("a", ContentKind.Data))
    assert await stream.__anext__() == b"x"
    for _ in range(2000):  # one read, four read ahead, and the sixth one waiting for room
        if pulls >= 6:
            break
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.02)
    del stream
    gc.collect()
    await asyncio.wait_for(released.wait(), 20)
