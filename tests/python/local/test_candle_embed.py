"""CandleEmbedModel on tiny BERT models served by the loopback hub: vectors against a numpy reference encoder
(F32 and F16 weights, every batch size, tokenizers that pad on their own), the option and device checks, load
failures and their texts, hostile weight files, checksums, the load/unload cycle, revisions and cache_dir, and
a construction that waits without the interpreter lock."""
import asyncio
import hashlib
import json

import numpy as np
import pytest

import travik
from bert_models import make_bert_files, reference_embed, serve_repo
from child_python import run_child
from travik import CandleEmbedError, CandleEmbedModel, CandleEmbedOptions

REPO = "tiny/bert"
TEXTS = ["Hello world!", "the quick brown fox jumps over the lazy dog", "Café naïve", "東京 tokyo", "",
         "   spaced    out   ", "unknownword zzz qqq", "running jumped quickly " * 6, "it", "Embedding vectors?"]


@pytest.fixture
def hub(mock_http, tmp_path, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", mock_http.url)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("TRAVIK_CACHE_DIR", str(tmp_path / "travik"))
    return mock_http


def build(repo=REPO, **options):
    return CandleEmbedModel(options=CandleEmbedOptions(model_id=repo, **options))


def assert_close(got, want):
    got = np.asarray(got, dtype=np.float64)
    assert got.shape == want.shape
    assert np.abs(got - want).max() <= 1e-4
    assert (np.sum(got * want, axis=1) >= 0.9999).all()


@pytest.mark.parametrize("dtype", ["F32", "F16"])
async def test_vectors_match_the_reference_at_every_batch_size(hub, dtype):
    files = make_bert_files(dtype=dtype)
    serve_repo(hub, REPO, files)
    model = build()
    assert model.model_id == REPO and model.dimensions == 16
    assert repr(model) == f"CandleEmbedModel(model_id='{REPO}', dimensions=16)"
    want = reference_embed(files, TEXTS)
    response = await model.embed(TEXTS)
    assert response.model == REPO and response.usage is None and response.metadata is None
    assert_close(response.embeddings, want)
    for size in (1, 3):
        for start in range(0, len(TEXTS), size):
            part = await model.embed(TEXTS[start:start + size])
            assert_close(part.embeddings, want[start:start + size])
    norms = np.linalg.norm(np.asarray(response.embeddings), axis=1)
    assert np.allclose(norms, 1.0, atol=1e-5)


async def test_pads_never_count(hub):
    """A text gives the same vector alone and beside longer texts, also when tokenizer.json pads by itself."""
    plain = make_bert_files()
    padded = dict(plain, **{"tokenizer.json": make_bert_files(pad_fixed=40)["tokenizer.json"]})
    serve_repo(hub, "tiny/plain", plain)
    serve_repo(hub, "tiny/padded", padded)
    want = reference_embed(plain, ["it", "Hello world!"])
    for repo in ("tiny/plain", "tiny/padded"):
        model = build(repo)
        alone = (await model.embed(["it"])).embeddings
        beside = (await model.embed(["it", "running jumped quickly " * 4, "Hello world!"])).embeddings
        assert_close(alone, want[:1])
        assert_close([beside[0], beside[2]], want)
        same = (await model.embed(["it", "it"])).embeddings
        assert same[0] == same[1]


async def test_prefixed_weight_names_and_empty_list(hub):
    serve_repo(hub, REPO, make_bert_files(prefix="bert."))
    model = build()
    assert len((await model.embed(["hello"])).embeddings[0]) == 16
    await model.unload()
    empty = await model.embed([])
    assert empty.embeddings == [] and empty.model == REPO
    assert await model.is_loaded() is False


@pytest.mark.parametrize("options, detail", [
    ({"device": "", "model_id": ""}, "device must not be empty when specified"),
    ({"model_id": ""}, "model_id must not be empty when specified"),
    ({"revision": ""}, "revision must not be empty when specified"),
    ({"device": "cuda:0"}, "CUDA requested but the `cuda` feature is not enabled"),
    ({"device": "cuda1"}, "CUDA requested but the `cuda` feature is not enabled"),
    ({"device": "metal"}, "Metal requested but the `metal` feature is not enabled"),
    ({"device": "CPU"}, "unrecognised device specifier: CPU"),
    ({"device": "gpu"}, "unrecognised device specifier: gpu"),
    ({"device": "cuda"}, "CUDA requested but the `cuda` feature is not enabled"),
    ({"device": "cud"}, "unrecognised device specifier: cud"),
    ({"device": "metal:0"}, "unrecognised device specifier: metal:0"),
])
def test_refused_options_download_nothing(hub, options, detail):
    with pytest.raises(CandleEmbedError) as raised:
        CandleEmbedModel(options=CandleEmbedOptions(**{"model_id": REPO, **options}))
    assert str(raised.value) == "candle embed invalid options: " + detail
    assert isinstance(raised.value, travik.ProviderError)
    assert hub.requests() == []


def corrupt(files, name, content):
    return dict(files, **{name: content})


def without_key(files, key):
    config = json.loads(files["config.json"])
    del config[key]
    return corrupt(files, "config.json", json.dumps(config).encode())


@pytest.mark.parametrize("change, prefix", [
    (lambda f: {k: v for k, v in f.items() if k != "tokenizer.json"}, "failed to download tokenizer.json: "),
    (lambda f: {k: v for k, v in f.items() if k != "model.safetensors"}, "failed to download model.safetensors: "),
    (lambda f: without_key(f, "pad_token_id"), "failed to parse config.json: missing field `pad_token_id`"),
    (lambda f: corrupt(f, "tokenizer.json", b"{}"), "failed to load tokenizer: "),
    (lambda f: corrupt(f, "model.safetensors", f["model.safetensors"][:-100]),
     "failed to load model weights: tensor "),
    (lambda f: corrupt(f, "model.safetensors", b"\xff" * 8 + b"{}"),
     "failed to load model weights: safetensors header length 18446744073709551615 is too large"),
    (lambda f: corrupt(f, "model.safetensors", (10**6).to_bytes(8, "little") + b"{}"),
     "failed to load model weights: safetensors header length 1000000 runs past the end of the file (10 bytes)"),
    (lambda f: corrupt(f, "config.json", json.dumps({**json.loads(f["config.json"]), "hidden_size": 8}).encode()),
     "failed to build BERT model: tensor embeddings.word_embeddings.weight has shape [41, 16], expected [41, 8]"),
])
def test_load_failures(hub, change, prefix):
    serve_repo(hub, REPO, change(make_bert_files()))
    with pytest.raises(CandleEmbedError) as raised:
        build()
    assert str(raised.value).startswith("candle embed model load failed: " + prefix), str(raised.value)


def test_download_checked_against_the_hub_sha256(hub):
    files = make_bert_files()
    serve_repo(hub, REPO, files, etags={"model.safetensors": hashlib.sha256(b"other").hexdigest()})
    with pytest.raises(CandleEmbedError, match="^candle embed model load failed: failed to download "
                                               "model.safetensors: .*SHA-256"):
        build()


async def test_unload_then_embed_loads_again(hub):
    serve_repo(hub, REPO, make_bert_files())
    model = build()
    assert await model.is_loaded() is True
    served = len(hub.requests())
    assert await model.load() is None and len(hub.requests()) == served
    assert await model.unload() is None and await model.unload() is None
    assert await model.is_loaded() is False
    assert model.dimensions == 16 and model.model_id == REPO
    first = (await model.embed(["hello"])).embeddings
    assert await model.is_loaded() is True
    await model.unload()
    await model.load()
    assert (await model.embed(["hello"])).embeddings == first


async def test_a_failed_reload_leaves_the_model_unloaded(hub, tmp_path, monkeypatch):
    serve_repo(hub, REPO, make_bert_files())
    model = build()
    await model.unload()
    monkeypatch.setenv("TRAVIK_CACHE_DIR", str(tmp_path / "elsewhere"))  # nothing cached there
    hub.reset()
    with pytest.raises(CandleEmbedError, match="^candle-embed error: candle embed model load failed: "):
        await model.embed(["hello"])
    with pytest.raises(CandleEmbedError, match="^candle embed model load failed: failed to download config.json"):
        await model.load()
    assert await model.is_loaded() is False


async def test_concurrent_loads_load_once(hub):
    serve_repo(hub, REPO, make_bert_files())
    model = build()
    await model.unload()
    served = len(hub.requests())
    await asyncio.gather(*(model.load() for _ in range(4)), model.embed(["a", "b"]))
    assert await model.is_loaded() is True
    assert len(hub.requests()) == served  # the files came from the cache, once


def test_construction_waits_without_the_interpreter_lock(tmp_path):
    """The hub runs on a thread of the same interpreter: a constructor that kept the lock while it waited could
    never be answered (the child would hang until the guard kills it)."""
    run_child(f"""
        import os
        from mock_http import MockHttpServer
        from bert_models import make_bert_files, serve_repo
        import travik
        with MockHttpServer() as hub:
            os.environ.update(HF_ENDPOINT=hub.url, HOME={str(tmp_path)!r}, TRAVIK_CACHE_DIR={str(tmp_path / "c")!r})
            serve_repo(hub, "tiny/bert", make_bert_files())
            model = travik.CandleEmbedModel(options=travik.CandleEmbedOptions(model_id="tiny/bert"))
            assert model.dimensions == 16 and len(hub.requests()) >= 3
    """, timeout=300)


async def test_revision_and_cache_dir(hub, tmp_path):
    files = make_bert_files(seed=11)
    serve_repo(hub, REPO, files, revision="v1")
    model = build(revision="v1")
    assert_close((await model.embed(["hello"])).embeddings, reference_embed(files, ["hello"]))
    assert all("/resolve/v1/" in request["path"] for request in hub.requests())

    serve_repo(hub, "tiny/cached", make_bert_files())
    build("tiny/cached", cache_dir=str(tmp_path / "mine"))
    assert (tmp_path / "mine" / "tiny" / "cached" / "model.safetensors").is_file()


def test_arguments(hub):
    serve_repo(hub, REPO, make_bert_files())
    model = build()
    with pytest.raises(TypeError, match="'texts'"):
        model.embed("hello")
    with pytest.raises(TypeError, match="'texts'"):
        model.embed(["hello", 3])
    with pytest.raises(TypeError, match="'options'"):
        CandleEmbedModel(options={"model_id": REPO})
    with pytest.raises(TypeError):
        CandleEmbedModel(CandleEmbedOptions())
    with pytest.raises(TypeError):
        type("Sub", (CandleEmbedModel,), {})
    assert CandleEmbedModel.__text_signature__ == "(*, options=None)"


async def test_calls_take_their_turns_on_the_encoder_in_call_order(hub):
    from engine_turns import (assert_a_burst_of_calls_all_answer, assert_a_cancelled_waiter_leaves_the_queue,
                              assert_calls_are_served_in_call_order)

    serve_repo(hub, REPO, make_bert_files())
    model = build()

    def vectors(response):
        return np.round(np.asarray(response.embeddings), 5).tolist()

    def call(n):
        return model.embed(TEXTS * 8 if n == 0 else [TEXTS[n % len(TEXTS)]])

    await assert_calls_are_served_in_call_order(model, call)
    await assert_a_burst_of_calls_all_answer(call, vectors)
    await assert_a_cancelled_waiter_leaves_the_queue(call)
    # Across an unload the queue stays: the first call after it loads again, the rest wait behind it.
    await model.unload()
    await assert_calls_are_served_in_call_order(model, call, warm=False)
