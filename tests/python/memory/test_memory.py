"""Memory, MemoryStore, the memory records and the similarity functions, from Python."""
from __future__ import annotations

import asyncio
import builtins

import pytest

import travik
from travik import (
    InMemoryBackend, Memory, MemoryEntry, MemoryResult, MemoryStore, StoredEntry,
    compute_elid_similarity, compute_embedding_simhash_similarity, compute_text_simhash_similarity,
    simhash_from_hex, simhash_to_hex,
)

from memory_support import DictBackend, WordEmbedder
from rendezvous import Rendezvous

EXTRACT_TEXT = ("expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, RetryMemoryBackend, "
                "or MemoryBackend subclass")
NO_EMBEDDER = "no embedding model configured \u2014 use Memory::new() instead of Memory::local()"


# --- records ------------------------------------------------------------------------------------------------------

def test_stored_entry_defaults_getters_and_repr():
    entry = StoredEntry(id="doc1", text="hello")
    assert (entry.text_simhash, entry.elid, entry.simhash_hex, entry.bands, entry.metadata) == (0, None, None, [], None)
    assert repr(entry) == "StoredEntry(id='doc1', text='hello', text_simhash=0, bands=0 entries)"
    full = StoredEntry(id="d", text="x" * 45, text_simhash=2**64 - 1, elid="not-an-elid", simhash_hex="zz",
                       bands=("a", "b"), metadata={"k": [1, 2.5, None]})
    assert repr(full) == f"StoredEntry(id='d', text='{'x' * 40}...', text_simhash={2**64 - 1}, bands=2 entries)"
    assert repr(StoredEntry(id="d", text="y" * 40)) == f"StoredEntry(id='d', text='{'y' * 40}', text_simhash=0, bands=0 entries)"
    # A cut inside a multi-byte character still gives a valid text.
    assert repr(StoredEntry(id="d", text="a" * 39 + "\u00e9\u00e9")).startswith("StoredEntry(id='d', text='" + "a" * 39)
    bands = full.bands
    bands.append("c")
    assert full.bands == ["a", "b"] and full.metadata == {"k": [1, 2.5, None]}
    with pytest.raises(AttributeError):
        full.id = "other"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"bands": None}, TypeError, "argument 'bands'"),
    ({"bands": "ab"}, TypeError, "argument 'bands': Can't extract `str` to `Vec`"),
    ({"bands": ["a", 1]}, TypeError, "argument 'bands'"),
    ({"text_simhash": -1}, OverflowError, ""),
    ({"text_simhash": 2**64}, OverflowError, ""),
    ({"elid": 5}, TypeError, "argument 'elid'"),
])
def test_stored_entry_refuses_bad_arguments(kwargs, error, text):
    with pytest.raises(error) as raised:
        StoredEntry(id="d", text="t", **kwargs)
    assert text in str(raised.value)


def test_stored_entry_is_keyword_only_and_final():
    with pytest.raises(TypeError):
        StoredEntry("d", "t")
    with pytest.raises(TypeError):
        StoredEntry(text="t")
    with pytest.raises(TypeError):
        type("Sub", (StoredEntry,), {})


def test_memory_entry_reprs_quote_like_the_rest_of_the_module():
    assert MemoryEntry(text="hi").id == ""
    assert repr(MemoryEntry(text="hi")) == 'MemoryEntry(text="hi")'
    assert repr(MemoryEntry(text='say "hi"\n\t\\', id="x")) == 'MemoryEntry(id="x", text="say \\"hi\\"\\n\\t\\\\")'
    entry = MemoryEntry(text="t", id=None, metadata={"a": 1})
    assert (entry.id, entry.metadata) == ("", {"a": 1})
    with pytest.raises(TypeError, match="argument 'id'"):
        MemoryEntry(text="t", id=3)


def test_memory_result_cannot_be_constructed():
    with pytest.raises(TypeError):
        MemoryResult()


def test_memory_error_is_the_module_exception_not_the_builtin():
    assert travik.MemoryError.__name__ == "MemoryException"
    assert travik.MemoryError.__module__ + "." + travik.MemoryError.__qualname__ == "travik.MemoryException"
    assert issubclass(travik.MemoryError, travik.TravikError)
    assert travik.MemoryError is not builtins.MemoryError


# --- similarity functions -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (0, "0" * 32), (2**128 - 1, "f" * 32), (255, "0" * 30 + "ff"),
])
def test_simhash_to_hex(value, text):
    assert simhash_to_hex(value) == text
    assert simhash_from_hex(text) == value


def test_simhash_to_hex_refuses_out_of_range_values():
    with pytest.raises(OverflowError, match="^Python int larger than 128 bits$"):
        simhash_to_hex(2**128)
    with pytest.raises(ValueError):
        simhash_to_hex(-1)
    with pytest.raises(TypeError, match="argument 'value'"):
        simhash_to_hex(1.5)


@pytest.mark.parametrize("text, value", [
    ("ff", 255), ("+ff", 255), ("FF", 255), ("0" * 33 + "ff", 255), ("f" * 32, 2**128 - 1),
])
def test_simhash_from_hex_reads(text, value):
    assert simhash_from_hex(text) == value


@pytest.mark.parametrize("text, quoted", [("", '""'), ("-ff", '"-ff"'), ("g", '"g"'), ("f" * 33, '"' + "f" * 33 + '"')])
def test_simhash_from_hex_refuses(text, quoted):
    with pytest.raises(ValueError) as raised:
        simhash_from_hex(text)
    assert str(raised.value) == f"invalid 128-bit hex SimHash: {quoted}"


@pytest.mark.parametrize("a, b, similarity", [(5, 5, 1.0), (0, 1, 0.984375), (0, 2**64 - 1, 0.0)])
def test_text_simhash_similarity(a, b, similarity):
    assert compute_text_simhash_similarity(a, b) == similarity
    assert compute_text_simhash_similarity(a=b, b=a) == similarity


def test_text_simhash_similarity_refuses_out_of_range():
    with pytest.raises(OverflowError):
        compute_text_simhash_similarity(-1, 0)
    with pytest.raises(TypeError, match="argument 'b'"):
        compute_text_simhash_similarity(0, "1")


def test_embedding_simhash_similarity():
    assert compute_embedding_simhash_similarity("0" * 32, "f" * 32) == 0.0
    assert compute_embedding_simhash_similarity("ab" * 16, "ab" * 16) == 1.0
    assert compute_embedding_simhash_similarity("0" * 32, "0" * 31 + "3") == 1 - 2 / 128
    with pytest.raises(ValueError, match='^invalid 128-bit hex SimHash: "xyz"$'):
        compute_embedding_simhash_similarity("0" * 32, "xyz")


async def test_elid_similarity_on_stored_elids():
    backend = DictBackend()
    memory = Memory(WordEmbedder(), backend)
    await memory.add_many([{"id": "a", "text": "Paris is the capital of France"},
                           {"id": "b", "text": "Bananas are yellow fruit"}])
    a, b = backend.entries["a"], backend.entries["b"]
    assert a["elid"].startswith("04") and len(a["elid"]) == 29 and len(a["bands"]) == 4
    assert all(len(band) == 7 for band in a["bands"])
    assert compute_elid_similarity(a["elid"], a["elid"]) == 1.0
    assert 0.0 <= compute_elid_similarity(a["elid"], b["elid"]) < 1.0
    broken = a["elid"][:5] + a["elid"][5].upper() + a["elid"][6:]
    if broken == a["elid"]:  # a digit: pick another position
        broken = a["elid"][:-1] + a["elid"][-1].upper()
    with pytest.raises(travik.MemoryError) as raised:
        compute_elid_similarity(broken, a["elid"])
    assert str(raised.value) == "ELID error: Invalid base32hex encoding"


async def test_text_simhash_vectors_reach_the_backend():
    backend = DictBackend()
    memory = Memory.local(backend)
    for id, text in [("abc", "abc"), ("ABC", "ABC"), ("a", "a"), ("ab", "ab")]:
        await memory.add(id, text)
    assert backend.entries["abc"]["text_simhash"] == 0xE71FA2190541574B
    assert backend.entries["ABC"]["text_simhash"] == 0xE71FA2190541574B
    assert backend.entries["a"]["text_simhash"] == 0xAF63DC4C8601EC8C
    assert backend.entries["ab"]["text_simhash"] == 0xAF63DC4C8601E084
    assert list(backend.entries["a"]) == ["id", "text", "elid", "simhash_hex", "text_simhash", "bands", "metadata"]
    assert (backend.entries["a"]["elid"], backend.entries["a"]["simhash_hex"], backend.entries["a"]["bands"]) == (
        None, None, [])


# --- Memory ---------------------------------------------------------------------------------------------------------

def test_memory_construction_errors():
    with pytest.raises(TypeError, match="argument 'embedder'"):
        Memory(None, "not a backend")
    with pytest.raises(TypeError) as raised:
        Memory(WordEmbedder(), "not a backend")
    assert str(raised.value) == EXTRACT_TEXT
    for bad in (Memory.local(InMemoryBackend()), {}, None):
        with pytest.raises(TypeError) as raised:
            Memory.local(bad)
        assert str(raised.value) == EXTRACT_TEXT
    with pytest.raises(TypeError):
        type("Sub", (Memory,), {})
    assert repr(Memory.local(InMemoryBackend())) == "Memory(...)"
    assert repr(Memory(WordEmbedder(), InMemoryBackend())) == "Memory(...)"


async def test_memory_add_get_delete_count():
    memory = Memory.local(InMemoryBackend())
    assert await memory.count() == 0
    generated = await memory.add("", "hello")
    assert generated
    assert await memory.get(generated) == {"id": generated, "text": "hello", "metadata": None}
    assert list(await memory.get(generated)) == ["id", "text", "metadata"]
    assert await memory.get("never") is None
    assert await memory.delete("never") is False
    assert await memory.add(id="x", text="t", metadata={"b": 1, "a": [True, None]}) == "x"
    assert await memory.get("x") == {"id": "x", "text": "t", "metadata": {"a": [True, None], "b": 1}}
    assert await memory.count() == 2
    assert await memory.delete("x") is True
    assert await memory.count() == 1


async def test_memory_add_many():
    embedder = WordEmbedder()
    memory = Memory(embedder, InMemoryBackend())
    ids = await memory.add_many([{"text": "first text"}, {"id": "x", "text": "second text", "metadata": {"k": 1}}])
    assert len(ids) == 2 and ids[0] and ids[1] == "x"
    assert embedder.calls == [["first text", "second text"]]  # one embedding call for the batch
    assert await memory.get("x") == {"id": "x", "text": "second text", "metadata": {"k": 1}}


@pytest.mark.parametrize("entries, error, text", [
    ([{"id": "a"}], TypeError, "each entry must have a 'text' key"),
    ([{"text": "ok"}, 5], TypeError, "each entry must be a dict"),
    ([MemoryEntry(text="t")], TypeError, "each entry must be a dict"),
    ("text", TypeError, "argument 'entries': Can't extract `str` to `Vec`"),
    ({"text": "t"}, TypeError, "argument 'entries'"),
    ([{"text": 5}], TypeError, "'int' object is not an instance of 'str'"),
    ([{"text": "t", "id": None}], TypeError, "'None' is not an instance of 'str'"),
])
async def test_memory_add_many_refuses_bad_entries_before_storing(entries, error, text):
    backend = InMemoryBackend()
    memory = Memory.local(backend)
    with pytest.raises(error) as raised:
        memory.add_many(entries)
    assert str(raised.value) == text or str(raised.value).startswith(text)
    assert await memory.count() == 0


async def test_memory_search_arguments():
    memory = Memory.local(InMemoryBackend())
    await memory.add("a", "some text")
    with pytest.raises(OverflowError):
        memory.search_local("q", -1)
    with pytest.raises(TypeError, match="argument 'limit'"):
        memory.search_local("q", 2.0)
    with pytest.raises(TypeError, match="argument 'query'"):
        memory.search_local(3)
    assert await memory.search_local("some text", 0) == []
    assert len(await memory.search_local("some text", True)) == 1
    with pytest.raises(travik.MemoryError) as raised:
        await memory.search("some text")
    assert str(raised.value) == NO_EMBEDDER
    assert await memory.search("q", limit=0) == []


def test_memory_operations_need_a_running_loop():
    memory = Memory.local(InMemoryBackend())
    with pytest.raises(RuntimeError):
        memory.count()


async def test_search_results_are_exact_records():
    memory = Memory.local(InMemoryBackend())
    await memory.add("p", "Paris is the capital of France and a large city in Europe", {"topic": "geo"})
    [hit] = await memory.search_local("Paris is the capital of France and a large city in Europe", limit=3)
    assert (hit.id, hit.score, hit.metadata) == ("p", 1.0, {"topic": "geo"})
    assert repr(hit) == "MemoryResult(id='p', score=1.0000, text='Paris is the capital of France and a large city in...')"


async def test_stored_metadata_reads_back_as_plain_data():
    """Markers in stored metadata stay the dicts they are: nothing is unpickled or resolved on the way out."""
    pickled = {"__travik_pickled__": "gASVBAAAAAAAAACMAXiULg=="}
    session = {"__travik_session_ref__": "abc"}
    memory = Memory.local(InMemoryBackend())
    await memory.add("m", "text", {"p": pickled, "s": session})
    assert (await memory.get("m"))["metadata"] == {"p": pickled, "s": session}
    [hit] = await memory.search_local("text")
    assert hit.metadata == {"p": pickled, "s": session}
    assert StoredEntry(id="i", text="t", metadata=pickled).metadata == pickled


async def test_two_memories_over_one_backend_share_entries():
    backend = InMemoryBackend()
    first, second = Memory.local(backend), Memory(WordEmbedder(), backend)
    await first.add("shared", "one text")
    assert await second.get("shared") == {"id": "shared", "text": "one text", "metadata": None}


# --- MemoryStore ------------------------------------------------------------------------------------------------------

def test_memory_store_base_methods_refuse():
    store = MemoryStore()
    with pytest.raises(TypeError, match="argument 'id'"):
        store.get(5)
    for call, name in [(lambda: store.get("x"), "get"), (lambda: store.add(object()), "add"),
                       (lambda: store.search("q"), "search"), (lambda: store.search_local("q", 3), "search_local"),
                       (lambda: store.delete("x"), "delete"), (lambda: store.len(), "len")]:
        with pytest.raises(NotImplementedError) as raised:
            call()
        assert str(raised.value) == f"subclass must override {name}()"
    with pytest.raises(TypeError, match="argument 'limit'"):
        store.search("q", 1.5)


def test_memory_store_subclasses():
    class Router(MemoryStore):
        async def len(self):
            return 0

    assert isinstance(Router(), MemoryStore)
    with pytest.raises(TypeError):
        Router(1)
    with pytest.raises(TypeError):
        MemoryStore(x=1)


async def test_embedding_model_failures_reach_python_as_memory_errors():
    class Failing(WordEmbedder):
        async def embed(self, texts):
            raise ConnectionError("model down")

    backend = InMemoryBackend()
    memory = Memory(Failing(), backend)
    with pytest.raises(travik.MemoryError) as raised:
        await memory.add("a", "text")
    assert str(raised.value).startswith("embedding model error: ") and "model down" in str(raised.value)
    assert await memory.count() == 0
    assert await memory.search_local("text") == []  # local search never calls the model


async def test_an_unconfigured_embedding_subclass_serves_as_the_embedder():
    from memory_support import word_vector

    class Bare(travik.EmbeddingModel):
        def __init__(self):
            self.seen = []

        async def embed(self, texts):
            self.seen.extend(texts)
            return {"embeddings": [word_vector(t) for t in texts], "model": "bare", "metadata": None}

    model = Bare()
    memory = Memory(model, InMemoryBackend())
    await memory.add("a", "Paris is the capital of France")
    [hit] = await memory.search("capital of France", limit=1)
    assert hit.id == "a" and model.seen == ["Paris is the capital of France", "capital of France"]


@pytest.mark.parametrize("backend", [InMemoryBackend, DictBackend])
async def test_searches_through_a_python_embedder_alone_together_failing_and_cancelled(backend):
    """A search through a Python model starts on the caller's thread while few calls are in flight and on a worker
    otherwise: both give the same hits, errors and cancellation."""
    class Gated(WordEmbedder):
        def __init__(self):
            super().__init__()
            self.gate, self.failing, self.cancelled = None, False, 0

        async def embed(self, texts):
            if self.failing:
                raise ConnectionError("model down")
            if self.gate is not None:
                try:
                    await self.gate.wait()
                except asyncio.CancelledError:
                    self.cancelled += 1
                    raise
            return await super().embed(texts)

    model = Gated()
    memory = Memory(model, backend())
    await memory.add_many([{"id": f"e{n}", "text": f"entry number {n} about topic{n % 5}"} for n in range(20)])
    alone = [hit.id for hit in await memory.search("entry about topic3", limit=4)]
    assert len(alone) == 4
    together = await asyncio.gather(*(memory.search("entry about topic3", limit=4) for _ in range(40)))
    assert all([hit.id for hit in hits] == alone for hits in together)

    model.failing = True
    with pytest.raises(travik.MemoryError, match="model down"):
        await memory.search("entry about topic3")
    model.failing = False

    model.gate = asyncio.Event()
    search = asyncio.ensure_future(memory.search("entry about topic3"))
    for _ in range(5):
        await asyncio.sleep(0)
    search.cancel()
    with pytest.raises(asyncio.CancelledError):
        await search
    for _ in range(50):
        if model.cancelled:
            break
        await asyncio.sleep(0.01)
    assert model.cancelled == 1
    model.gate = None
    assert [hit.id for hit in await memory.search("entry about topic3", limit=4)] == alone

# --- which bad argument a call reports ------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.add(1, 2), TypeError, "argument 'id': 'int' object is not an instance of 'str'"),
    (lambda m: m.add("a", 2, object()), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda m: m.search_local(1, "x"), TypeError, "argument 'query': 'int' object is not an instance of 'str'"),
    (lambda m: m.search("q", -1, object()), OverflowError, "out of range integral type conversion attempted"),
    (lambda m: m.delete(None), TypeError, "argument 'id': 'None' is not an instance of 'str'"),
    (lambda m: Memory.add(1, 2, 3), TypeError, "'int' object is not an instance of 'Memory'"),
    (lambda m: Memory.get(1, 2), TypeError, "'int' object is not an instance of 'Memory'"),
    (lambda m: travik.ValkeyBackend(1, 2), TypeError, "argument 'url': 'int' object is not an instance of 'str'"),
    (lambda m: travik.ValkeyBackend("nope://", 2), TypeError,
     "argument 'prefix': 'int' object is not an instance of 'str'"),
    (lambda m: travik.UpstashBackend(1, 2, 3), TypeError,
     "argument 'rest_url': 'int' object is not an instance of 'str'"),
    (lambda m: travik.UpstashBackend("http://example.com", 2, 3), TypeError,
     "argument 'rest_token': 'int' object is not an instance of 'str'"),
    (lambda m: travik.UpstashBackend("http://example.com", "t", 3), TypeError,
     "argument 'prefix': 'int' object is not an instance of 'str'"),
    (lambda m: travik.JsonlBackend.create(b"x"), TypeError,
     "argument 'path': 'bytes' object is not an instance of 'str'"),
    (lambda m: compute_elid_similarity(1, 2), TypeError, "argument 'a': 'int' object is not an instance of 'str'"),
    (lambda m: compute_text_simhash_similarity(-1, "x"), OverflowError, "out of range integral type conversion"),
    (lambda m: compute_embedding_simhash_similarity("zz", 1), ValueError, "invalid 128-bit hex SimHash: \"zz\""),
    (lambda m: compute_embedding_simhash_similarity("0" * 32, 1), TypeError,
     "argument 'b': 'int' object is not an instance of 'str'"),
])
def test_the_first_bad_argument_in_order_is_reported(call, error, text):
    # Raised at call time, before any awaitable exists: no loop needed.
    with pytest.raises(error) as raised:
        call(Memory.local(InMemoryBackend()))
    assert str(raised.value).startswith(text)


async def test_backend_methods_that_wait_for_one_another_hold_up_no_call():
    # Twice as many calls as the runtime has workers, each backend method waiting (the interpreter lock let go)
    # before it gives its awaitable, until every call has reached its own: calls placed beside a waiting one go on.
    rendezvous = Rendezvous()

    class Waiting(DictBackend):
        def get(self, id):
            rendezvous.wait()
            return super().get(id)

    memory = Memory.local(Waiting())
    count = rendezvous.count
    assert await asyncio.gather(*(memory.get(str(n)) for n in range(count))) == [None] * count
    assert rendezvous.waited == [True] * count
