"""The memory backends from Python: every backend through one table of operations, the backend classes'
construction rules, and backends written in Python."""
from __future__ import annotations

import asyncio
import dataclasses
import json
import os
import threading

import pytest

import travik
from travik import (
    InMemoryBackend, JsonlBackend, Memory, MemoryBackend, RetryConfig, RetryMemoryBackend, StoredEntry,
    UpstashBackend, ValkeyBackend,
)

from loop_turns import loop_turns_during
from memory_support import DictBackend, WordEmbedder
from redis_server import RedisServer

EXTRACT_TEXT = ("expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, "
                "or MemoryBackend subclass")

DOCS = [
    {"id": "paris", "text": "Paris is the capital of France", "metadata": {"topic": "geo", "lang": "en"}},
    {"id": "berlin", "text": "Berlin is the capital of Germany", "metadata": {"topic": "geo", "lang": "de"}},
    {"id": "banana", "text": "Bananas are a yellow fruit", "metadata": {"topic": "food"}},
    {"id": "apple", "text": "Apples are a red or green fruit", "metadata": {"topic": "food", "n": 1}},
]


@pytest.fixture(scope="module")
def redis_server():
    with RedisServer() as server:
        yield server


def _upstash(mock_http, name):
    mock_http.add_route("/db", method="POST", upstash=name)
    mock_http.add_route("/db/pipeline", method="POST", upstash=name)
    return UpstashBackend(mock_http.url + "/db/", "secret-token")


BACKENDS = ["in_memory", "jsonl", "valkey", "upstash", "retry", "python"]


@pytest.fixture(params=BACKENDS)
async def backend(request, tmp_path):
    kind = request.param
    if kind == "in_memory":
        return InMemoryBackend()
    if kind == "jsonl":
        return await JsonlBackend.create(str(tmp_path / "memory.jsonl"))
    if kind == "valkey":
        server = request.getfixturevalue("redis_server")
        return ValkeyBackend(server.url, prefix=f"t:{request.node.name}:")
    if kind == "upstash":
        return _upstash(request.getfixturevalue("mock_http"), request.node.name)
    if kind == "retry":
        return RetryMemoryBackend(InMemoryBackend(), RetryConfig(max_retries=1, initial_delay_ms=1))
    return DictBackend()


async def test_each_backend_adds_searches_filters_deletes_and_counts(backend):
    memory = Memory(WordEmbedder(), backend)
    assert await memory.add_many(DOCS) == [d["id"] for d in DOCS]
    assert await memory.count() == 4

    semantic = await memory.search("What is the capital of France", limit=2)
    assert semantic[0].id == "paris" and len(semantic) <= 2
    assert [r.score for r in semantic] == sorted((r.score for r in semantic), reverse=True)

    local = await memory.search_local("Paris is the capital of France", limit=4)
    assert (local[0].id, local[0].score, local[0].metadata) == ("paris", 1.0, DOCS[0]["metadata"])

    food = await memory.search_local("fruit", limit=10, metadata_filter={"topic": "food"})
    assert sorted(r.id for r in food) == ["apple", "banana"]
    assert await memory.search_local("fruit", limit=10, metadata_filter={"topic": "food", "n": 1.0}) == []
    assert [r.id for r in await memory.search_local("x", limit=10, metadata_filter={"lang": "de"})] == ["berlin"]

    assert await memory.get("banana") == {"id": "banana", "text": DOCS[2]["text"], "metadata": {"topic": "food"}}
    assert await memory.delete("banana") is True
    assert await memory.delete("banana") is False
    assert await memory.get("banana") is None
    assert await memory.count() == 3
    assert "banana" not in [r.id for r in await memory.search("Bananas are a yellow fruit", limit=5)]


async def test_retry_and_memories_share_one_backend():
    inner = InMemoryBackend()
    await Memory.local(inner).add("a", "text")
    retry = RetryMemoryBackend(inner)
    assert await Memory.local(retry).get("a") == {"id": "a", "text": "text", "metadata": None}
    assert await Memory.local(RetryMemoryBackend(retry)).count() == 1


async def test_valkey_key_layout_in_the_server(redis_server):
    memory = Memory(WordEmbedder(), ValkeyBackend(redis_server.url, "app"))
    await memory.add("doc", "Paris is the capital of France", {"k": 1})
    stored = json.loads(redis_server.command("GET", "appentry:doc"))
    assert list(stored) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert redis_server.command("SMEMBERS", "appids") == [b"doc"]
    for band in stored["bands"]:
        assert redis_server.command("SMEMBERS", "appbands:" + band) == [b"doc"]
    await Memory.local(ValkeyBackend(redis_server.url, prefix="")).add("bare", "text")
    assert redis_server.command("EXISTS", "entry:bare") == 1
    await Memory.local(ValkeyBackend(redis_server.url, None)).add("dflt", "text")
    assert redis_server.command("EXISTS", "travik:memory:entry:dflt") == 1


async def test_upstash_sends_the_token_and_commands(mock_http):
    memory = Memory.local(_upstash(mock_http, "wire"))
    await memory.add("doc", "hello")
    [pipeline] = mock_http.requests_to("/db/pipeline")
    assert ["authorization", "Bearer secret-token"] in [[k.lower(), v] for k, v in pipeline["headers"]]
    commands = json.loads(mock_http.request_body("/db/pipeline"))
    assert commands[0][:2] == ["SET", "travik:memory:entry:doc"]
    assert commands[1] == ["SADD", "travik:memory:ids", "doc"]


@pytest.mark.parametrize("url", ["http://example.com/db", "http://10.0.0.1", "ftp://127.0.0.1/x", "example.com"])
def test_upstash_refuses_plain_http_to_a_remote_host(url):
    with pytest.raises(ValueError, match="must use https"):
        UpstashBackend(url, "token")


@pytest.mark.parametrize("url", ["https://example.upstash.io", "http://127.0.0.1:1", "http://localhost:9/x//"])
def test_upstash_accepts_https_and_loopback(url):
    assert repr(UpstashBackend(url, "token", prefix="p")) == "UpstashBackend(...)"


def test_backend_classes_construction_rules():
    assert repr(InMemoryBackend()) == "InMemoryBackend()"
    assert repr(ValkeyBackend("redis://127.0.0.1:1")) == "ValkeyBackend(...)"
    assert repr(RetryMemoryBackend(InMemoryBackend())) == "RetryMemoryBackend(...)"
    with pytest.raises(TypeError):
        InMemoryBackend(1)
    with pytest.raises(TypeError):
        JsonlBackend()
    with pytest.raises(TypeError, match="argument 'url'"):
        ValkeyBackend(5)
    with pytest.raises(TypeError, match="argument 'prefix'"):
        ValkeyBackend("redis://127.0.0.1", 5)
    with pytest.raises(RuntimeError, match="^LLM error: "):
        ValkeyBackend("rediss://127.0.0.1")
    with pytest.raises(TypeError, match="argument 'rest_token'"):
        UpstashBackend("https://x", None)
    with pytest.raises(TypeError, match="argument 'config'"):
        RetryMemoryBackend(42, 7)
    with pytest.raises(TypeError) as raised:
        RetryMemoryBackend(42)
    assert str(raised.value) == EXTRACT_TEXT
    for cls in (InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


async def test_jsonl_create(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        JsonlBackend.create(3)
    path = tmp_path / "m.jsonl"
    first, second = await JsonlBackend.create(str(path)), await JsonlBackend.create(str(path))
    assert repr(first) == "JsonlBackend(...)"
    await Memory.local(first).add("a", "text")
    assert await Memory.local(second).count() == 0  # an independent backend loaded before the write
    assert await Memory.local(await JsonlBackend.create(str(path))).count() == 1
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    with pytest.raises(travik.MemoryError, match="^I/O error: "):
        await JsonlBackend.create(str(tmp_path))  # a directory


async def test_search_does_not_depend_on_backend_order():
    """The best match is found however many candidates the backend returns, and in whatever order."""

    class Reversed(DictBackend):
        async def list(self):
            return list(reversed(self.entries.values()))

        async def search_by_bands(self, bands, limit):
            return list(reversed(self.entries.values()))  # more than asked, worst first

    texts = [f"note number {i} about topic {i % 7}" for i in range(60)] + ["Paris is the capital of France"]
    orders = [texts, list(reversed(texts))]
    results = []
    for order, backend in zip(orders, (DictBackend(), Reversed())):
        memory = Memory(WordEmbedder(), backend)
        await memory.add_many([{"id": t, "text": t} for t in order])
        results.append([(r.id, r.score) for r in await memory.search("capital of France Paris", limit=3)])
        results.append([(r.id, r.score) for r in await memory.search_local("Paris is the capital of France", 3)])
    assert results[0][0][0] == "Paris is the capital of France"
    for a, b in ((results[0], results[2]), (results[1], results[3])):  # ties may come in either order
        assert a[0] == b[0] and [score for _, score in a] == [score for _, score in b]


# --- backends written in Python -----------------------------------------------------------------------------------

def test_memory_backend_base_methods():
    base = MemoryBackend()
    with pytest.raises(TypeError, match="argument '_id'"):
        base.get(5)
    with pytest.raises(NotImplementedError, match=r"^subclass must override get\(\)$"):
        base.get("x")
    with pytest.raises(TypeError, match="argument '_bands'"):
        base.search_by_bands("ab", 1)
    with pytest.raises(NotImplementedError, match=r"^subclass must override search_by_bands\(\)$"):
        base.search_by_bands(["ab"], 1)
    with pytest.raises(TypeError):
        MemoryBackend(1)

    class WithInit(MemoryBackend):
        def __init__(self):
            super().__init__()

    WithInit()
    with pytest.raises(TypeError):
        type("Args", (MemoryBackend,), {"__init__": lambda self, x: None})(1)


async def test_python_backend_runs_on_the_callers_loop_without_blocking_it():
    backend = DictBackend()
    memory = Memory(WordEmbedder(), backend)

    async def added_and_searched():
        await memory.add_many(DOCS)
        await memory.search("capital", limit=2)

    _, ticks = await loop_turns_during(added_and_searched())
    loop = asyncio.get_running_loop()
    assert {seen for seen in backend.seen} == {(loop, threading.get_ident())}
    assert ticks > 0


def test_python_backend_follows_each_callers_loop():
    """Two loops on two threads drive one backend: each call runs its coroutine on the loop that made it."""
    backend = DictBackend()
    memory = Memory.local(backend)
    loops = {}
    errors = []

    def run(name):
        async def work():
            loops[name] = (asyncio.get_running_loop(), threading.get_ident())
            for i in range(20):
                await memory.add(f"{name}{i}", "text")
                await memory.get(f"{name}{i}")
        try:
            asyncio.run(work())
        except Exception as problem:  # pragma: no cover - reported below
            errors.append(problem)

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert set(backend.seen) == set(loops.values())
    assert len(backend.entries) == 40


async def test_python_backend_get_reads_back_what_put_received():
    backend = DictBackend()
    memory = Memory(WordEmbedder(), backend)
    await memory.add("p", "Paris", {"z": 1, "a": [1.5, "x"]})
    entry = backend.entries["p"]
    assert entry["metadata"] == {"a": [1.5, "x"], "z": 1}
    assert await memory.get("p") == {"id": "p", "text": "Paris", "metadata": {"a": [1.5, "x"], "z": 1}}
    local = DictBackend()
    await Memory.local(local).add("q", "text")
    assert await Memory.local(local).get("q") == {"id": "q", "text": "text", "metadata": None}


@dataclasses.dataclass
class EntryRecord:
    id: str
    text: str
    text_simhash: int
    bands: list
    metadata: object
    elid: object = None
    simhash_hex: object = None


def _entry(**extra):
    return {"id": "e", "text": "t", "text_simhash": 1, "bands": [], "metadata": None, **extra}


def _backend_with(method, body):
    """A DictBackend whose `method` is replaced by `body` (a coroutine function or plain function of self, *args)."""
    return type("Custom", (DictBackend,), {method: body})()


async def _await(value):
    return value


@pytest.mark.parametrize("method, body, call, expected", [
    ("get", lambda self, id: _await(EntryRecord("e", "t", 1, [], {"d": 1})), "get",
     {"id": "e", "text": "t", "metadata": {"d": 1}}),
    ("get", lambda self, id: _await(_entry(extra="ignored")), "get", {"id": "e", "text": "t", "metadata": None}),
    ("get", lambda self, id: _await(None), "get", None),
    ("delete", lambda self, id: _await(None), "delete", False),
    ("delete", lambda self, id: _await([1]), "delete", True),
    ("len", lambda self: _await(True), "count", 1),
])
async def test_python_backend_results_read_back(method, body, call, expected):
    memory = Memory.local(_backend_with(method, body))
    result = await (getattr(memory, call)("e") if call in ("get", "delete") else getattr(memory, call)())
    assert result == expected


@pytest.mark.parametrize("method, body, call, text", [
    ("get", lambda self, id: _await({**_entry(), "text": 5}), "get", "backend error: failed to depythonize get result: "),
    ("get", lambda self, id: _await({k: v for k, v in _entry().items() if k != "metadata"}), "get",
     "backend error: failed to depythonize get result: missing field `metadata`"),
    ("get", lambda self, id: _await(StoredEntry(id="e", text="t")), "get",
     "backend error: failed to depythonize get result: "),
    ("get", lambda self, id: _entry(), "get", "backend error: get raised: TypeError: "),
    ("get", lambda self, id: (_ for _ in ()).throw(KeyError("x")), "get",
     "backend error: get dispatch failed: KeyError: 'x'"),
    ("len", lambda self: _await(-1), "count", "backend error: failed to depythonize len result: OverflowError: "),
    ("len", lambda self: _await(2.5), "count", "backend error: failed to depythonize len result: TypeError: "),
    ("list", lambda self: _await(5), "search_local", "backend error: failed to depythonize list result: "),
])
async def test_python_backend_failures_name_the_step(method, body, call, text):
    memory = Memory.local(_backend_with(method, body))
    with pytest.raises(travik.MemoryError) as raised:
        await (getattr(memory, call)("e") if call in ("get", "search_local") else getattr(memory, call)())
    assert str(raised.value).startswith(text), str(raised.value)


async def test_python_backend_coroutine_errors_and_missing_overrides():
    class Raising(DictBackend):
        async def get(self, id):
            raise KeyError("x")

    with pytest.raises(travik.MemoryError) as raised:
        await Memory.local(Raising()).get("x")
    assert str(raised.value) == "backend error: get raised: KeyError: 'x'"

    class OnlyPut(MemoryBackend):
        async def put(self, entry):
            pass

    memory = Memory.local(OnlyPut())
    assert await memory.add("a", "t") == "a"
    with pytest.raises(travik.MemoryError) as raised:
        await memory.get("a")
    assert str(raised.value) == "backend error: get dispatch failed: NotImplementedError: subclass must override get()"
    with pytest.raises(travik.MemoryError) as raised:
        await Memory.local(MemoryBackend()).add("a", "t")
    assert str(raised.value) == "backend error: put dispatch failed: NotImplementedError: subclass must override put()"


async def test_python_backend_band_search_results_are_ranked_and_truncated_by_the_store():
    seen = []

    class Many(DictBackend):
        async def search_by_bands(self, bands, limit):
            seen.append((list(bands), limit))
            return list(self.entries.values())

    backend = Many()
    memory = Memory(WordEmbedder(), backend)
    await memory.add_many(DOCS)
    results = await memory.search("fruit", limit=1)
    assert len(results) == 1
    [(bands, _)] = seen
    assert len(bands) == 4 and results[0].id in ("apple", "banana")


async def test_python_backend_under_retry_is_called_again():
    calls = 0

    class Flaky(DictBackend):
        async def len(self):
            nonlocal calls
            calls += 1
            if calls == 1:
                raise ConnectionError("try again")
            return 7

    memory = Memory.local(RetryMemoryBackend(Flaky(), RetryConfig(max_retries=2, initial_delay_ms=1)))
    assert await memory.count() == 7 and calls == 2
