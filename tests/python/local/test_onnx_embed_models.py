"""TractEmbedModel, FastEmbedModel and TractResponse on tiny ONNX graphs served under catalogue repository ids by
the loopback mock hub: vectors against the Python onnxruntime reference across batch sizes and padding, the
catalogue's pooling and widths, the texts of every refusal, where files land, and the checks on what the files
say (hash, external data, truncation)."""
import asyncio
import os
import pathlib
import threading

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
pytest.importorskip("tokenizers")

import onnx_fixtures as fx  # noqa: E402

import travik  # noqa: E402

def embed(model, texts):
    """The awaited result of model.embed(texts), from synchronous test code."""

    async def call():
        return await model.embed(texts)

    return asyncio.run(call())


# name, repository, graph file, CLS pooling, width
MINILM = ("AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", False, 384)
BGE = ("BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", True, 384)
NOMIC = ("NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", False, 768)


@pytest.fixture
def hub(mock_http, tmp_path, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", mock_http.url)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    monkeypatch.delenv("TRAVIK_CACHE_DIR", raising=False)
    monkeypatch.delenv("TRAVIK_EMBED_CACHE_DIR", raising=False)
    return mock_http


@pytest.fixture(scope="module")
def tok_json():
    return fx.tokenizer_json()


def serve_model(hub, row, tok_json, graph):
    _, repo, onnx_file, _, _ = row
    fx.serve(hub, repo, {onnx_file: graph, "tokenizer.json": tok_json.encode()})


def build(kind, **options):
    if kind == "tract":
        return travik.TractEmbedModel(options=travik.TractOptions(**options))
    return travik.FastEmbedModel(options=travik.FastEmbedOptions(show_download_progress=False, **options))


CASES = [
    # row, inputs of the graph, output rank
    (MINILM, 3, 3),
    (BGE, 3, 3),
    (NOMIC, 2, 3),
    (MINILM, 3, 2),
]


@pytest.mark.parametrize("kind", ["tract", "fast"])
@pytest.mark.parametrize("row,inputs,rank", CASES)
def test_vectors_match_the_reference_alone_and_in_padded_batches(hub, tmp_path, tok_json, kind, row, inputs, rank):
    graph = fx.graph_bytes(dim=row[4], inputs=inputs, rank=rank)
    serve_model(hub, row, tok_json, graph)
    want = fx.reference_vectors(graph, tok_json, fx.TEXTS, cls_pooling=row[3])
    for batch in (None, 0, 1, 2, 4):
        model = build(kind, model_name=row[0], cache_dir=str(tmp_path / "c"), max_batch_size=batch)
        assert (model.model_id, model.dimensions) == (row[1], row[4])
        response = embed(model, fx.TEXTS)
        fx.assert_close(response.embeddings, want)
        assert response.model == row[1]
    # One text alone and the same text beside longer ones in one padded batch give the same vector.
    alone = embed(model, ["a"]).embeddings[0]
    batched = embed(build(kind, model_name=row[0], cache_dir=str(tmp_path / "c")), fx.TEXTS).embeddings
    fx.assert_close([alone], [np.asarray(batched[3])])


MIXED = ["a", "Hello world!", "The quick brown fox jumps over the lazy dog. " * 4, "Café naïve résumé",
         "don't stop, it's fine; we're here and they've gone. " * 4, "中文字符 mixed"]


@pytest.mark.parametrize("kind", ["tract", "fast"])
@pytest.mark.parametrize("texts", [["a"], ["The quick brown fox jumps over the lazy dog."], MIXED, MIXED * 50],
                         ids=["one short", "one longer", "mixed", "300 mixed"])
def test_a_files_fixed_padding_never_reaches_the_graph(hub, tmp_path, kind, texts):
    """Each graph run is padded at most to the longest text it holds, not to the tokenizer file's fixed length;
    one text runs unpadded."""
    import tokenizers

    tok_json = fx.tokenizer_json(fixed=96)
    serve_model(hub, MINILM, tok_json, fx.length_probe_graph())
    tok = tokenizers.Tokenizer.from_str(tok_json)
    tok.no_padding()
    own = [len(tok.encode(t).ids) for t in texts]
    assert max(own) < 96
    model = build(kind, model_name=MINILM[0], cache_dir=str(tmp_path / "c"))
    seen = [round(v[0] / v[1]) for v in embed(model, texts).embeddings]
    for length, given in zip(own, seen):
        assert length <= given <= max(own)
    if len(texts) == 1:
        assert seen == own


@pytest.mark.parametrize("kind", ["tract", "fast"])
@pytest.mark.parametrize("row,inputs,rank", CASES)
def test_vectors_under_a_files_fixed_padding_match_the_reference(hub, tmp_path, kind, row, inputs, rank):
    tok_json = fx.tokenizer_json(fixed=96)
    graph = fx.graph_bytes(dim=row[4], inputs=inputs, rank=rank)
    serve_model(hub, row, tok_json, graph)
    want = fx.reference_vectors(graph, tok_json, MIXED * 3, cls_pooling=row[3])
    for batch in (None, 1, 5):
        model = build(kind, model_name=row[0], cache_dir=str(tmp_path / "c"), max_batch_size=batch)
        fx.assert_close(embed(model, MIXED * 3).embeddings, want)


def test_responses_reprs_and_empty_lists(hub, tmp_path, tok_json):
    serve_model(hub, BGE, tok_json, fx.graph_bytes())
    tract = travik.TractEmbedModel()  # every option unset: the default row, in the user cache directory
    assert repr(tract) == "TractEmbedModel(model_id='Xenova/bge-small-en-v1.5', dimensions=384)"
    empty = embed(tract, [])
    assert type(empty) is travik.TractResponse
    assert (empty.embeddings, empty.model) == ([], tract.model_id)
    assert repr(empty) == 'TractResponse(model="Xenova/bge-small-en-v1.5", count=0)'
    full = embed(tract, ("x", "y"))
    first = full.embeddings
    first[0].append(1.0)
    assert full.embeddings != first and len(full.embeddings[0]) == 384
    assert repr(full).endswith("count=2)")
    with pytest.raises(TypeError):
        travik.TractResponse()
    for bad in ("text", [1], 3):
        with pytest.raises(TypeError, match="texts"):
            tract.embed(bad)
    fast = travik.FastEmbedModel(options=travik.FastEmbedOptions(model_name="bgesmallenv15"))
    assert repr(fast) == "FastEmbedModel(model_id='Xenova/bge-small-en-v1.5', dimensions=384)"
    response = embed(fast, [])
    assert type(response) is travik.EmbeddingResponse
    assert (response.embeddings, response.model, response.usage, response.metadata) == ([], fast.model_id, None, None)
    for cls in (travik.TractEmbedModel, travik.FastEmbedModel, travik.TractResponse):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_options_of_the_other_class_and_positional_arguments_are_refused():
    with pytest.raises(TypeError, match="options"):
        travik.TractEmbedModel(options=travik.FastEmbedOptions())
    with pytest.raises(TypeError, match="options"):
        travik.FastEmbedModel(options=travik.TractOptions())
    with pytest.raises(TypeError):
        travik.TractEmbedModel(travik.TractOptions())


UNKNOWN = [
    ("bge-small-en-v1.5", "unknown tract embed model: bge-small-en-v1.5",
     'unknown fastembed model: "bge-small-en-v1.5": '),
    ("BGESmallENV15 ", "unknown tract embed model: BGESmallENV15 ", 'unknown fastembed model: "BGESmallENV15 ": '),
    ("", "unknown tract embed model: ", 'unknown fastembed model: "": '),
]


@pytest.mark.parametrize("name,tract_text,fast_prefix", UNKNOWN)
def test_unknown_names_fail_before_any_download(hub, name, tract_text, fast_prefix):
    with pytest.raises(travik.TractError) as tract_error:
        travik.TractEmbedModel(options=travik.TractOptions(model_name=name))
    assert str(tract_error.value) == tract_text
    with pytest.raises(travik.FastEmbedError) as fast_error:
        travik.FastEmbedModel(options=travik.FastEmbedOptions(model_name=name))
    assert str(fast_error.value).startswith(fast_prefix)
    assert isinstance(tract_error.value, travik.ProviderError) and isinstance(fast_error.value, travik.ProviderError)
    with pytest.raises(RuntimeError, match="^unknown fastembed model: "):
        travik.EmbeddingModel.local(options=travik.EmbedOptions(model_name=name))
    assert hub.requests() == []


def test_download_failures_name_the_file(hub, tmp_path, tok_json):
    repo = BGE[1]
    hub.add_route(f"/{repo}/resolve/main/onnx/model.onnx", status=404, body="no")
    with pytest.raises(travik.TractError, match=r"^tract model init failed: failed to download onnx/model\.onnx: "):
        travik.TractEmbedModel(options=travik.TractOptions(cache_dir=str(tmp_path / "a")))
    hub.reset()
    fx.serve(hub, repo, {"onnx/model.onnx": fx.graph_bytes()})
    hub.add_route(f"/{repo}/resolve/main/tokenizer.json", status=404, body="no")
    with pytest.raises(travik.TractError, match=r"^tract model init failed: failed to download tokenizer\.json: "):
        travik.TractEmbedModel(options=travik.TractOptions(cache_dir=str(tmp_path / "b")))
    with pytest.raises(travik.FastEmbedError, match=r"^fastembed init failed: failed to download tokenizer\.json: "):
        travik.FastEmbedModel(options=travik.FastEmbedOptions(cache_dir=str(tmp_path / "b")))


def test_a_download_whose_content_does_not_match_its_hash_is_refused(hub, tmp_path, tok_json):
    fx.serve(hub, BGE[1], {"onnx/model.onnx": fx.graph_bytes(), "tokenizer.json": tok_json.encode()},
             wrong_hash={"onnx/model.onnx"})
    with pytest.raises(travik.TractError, match="^tract model init failed: failed to download onnx/model.onnx: "):
        travik.TractEmbedModel(options=travik.TractOptions(cache_dir=str(tmp_path)))
    assert not (tmp_path / BGE[1] / "onnx" / "model.onnx").exists()


def test_where_the_files_land(hub, tmp_path, tok_json, monkeypatch):
    serve_model(hub, MINILM, tok_json, fx.graph_bytes())
    root = tmp_path / "root"
    travik.TractEmbedModel(options=travik.TractOptions(model_name="AllMiniLML6V2", cache_dir=str(root)))
    assert (root / "Qdrant" / "all-MiniLM-L6-v2-onnx" / "model.onnx").is_file()
    fast_root = tmp_path / "fast"
    travik.FastEmbedModel(options=travik.FastEmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(fast_root)))
    assert (fast_root / "Qdrant" / "all-MiniLM-L6-v2-onnx" / "tokenizer.json").is_file()
    # Without cache_dir: the runner's variable, else the user cache directory; never the working directory.
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    travik.FastEmbedModel(options=travik.FastEmbedOptions(model_name="AllMiniLML6V2", show_download_progress=False))
    assert (tmp_path / "xdg" / "travik" / "models" / "Qdrant" / "all-MiniLM-L6-v2-onnx" / "model.onnx").is_file()
    monkeypatch.setenv("TRAVIK_EMBED_CACHE_DIR", str(tmp_path / "env"))
    travik.EmbeddingModel.local(options=travik.EmbedOptions(model_name="AllMiniLML6V2", show_download_progress=False))
    assert (tmp_path / "env" / "Qdrant" / "all-MiniLM-L6-v2-onnx" / "model.onnx").is_file()
    assert list(work.iterdir()) == []


def test_run_failures_keep_their_texts(hub, tmp_path, tok_json):
    serve_model(hub, BGE, tok_json, fx.graph_bytes(hidden=768))
    model = travik.TractEmbedModel(options=travik.TractOptions(cache_dir=str(tmp_path)))
    with pytest.raises(travik.TractError) as error:
        embed(model, ["hello"])
    assert str(error.value) == "tract embed failed: model output hidden size 768 != expected dim 384"
    fast = travik.FastEmbedModel(options=travik.FastEmbedOptions(cache_dir=str(tmp_path)))
    with pytest.raises(travik.FastEmbedError) as error:
        embed(fast, ["hello"])
    assert str(error.value) == "embed error: fastembed embed failed: model output hidden size 768 != expected dim 384"
    # The model stays usable after a failed run.
    assert embed(model, []).embeddings == []


E5_LARGE = ("MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", "model.onnx_data")


def test_external_tensor_data_beside_the_graph(hub, tmp_path, tok_json):
    model = fx.graph_model(dim=1024)
    graph, data = fx.with_external_data(model, "model.onnx_data")
    fx.serve(hub, E5_LARGE[1], {"model.onnx": graph, "model.onnx_data": data, "tokenizer.json": tok_json.encode()})
    got = travik.TractEmbedModel(options=travik.TractOptions(model_name="MultilingualE5Large", cache_dir=str(tmp_path)))
    want = fx.reference_vectors(model.SerializeToString(), tok_json, fx.TEXTS[:3], cls_pooling=False)
    fx.assert_close(embed(got, fx.TEXTS[:3]).embeddings, want)


@pytest.mark.parametrize("location", ["../outside.bin", "/etc/hostname", "sub/../../outside.bin"])
def test_external_data_outside_the_model_directory_is_refused(hub, tmp_path, tok_json, location):
    model = fx.graph_model(dim=1024)
    graph, data = fx.with_external_data(model, location)
    root = tmp_path / "cache"
    # The data really is where the location points, so only the check stands between the graph and it.
    outside = (root / E5_LARGE[1] / location).resolve() if not location.startswith("/") else None
    if outside is not None:
        outside.parent.mkdir(parents=True, exist_ok=True)
        outside.write_bytes(data)
    fx.serve(hub, E5_LARGE[1], {"model.onnx": graph, "model.onnx_data": data, "tokenizer.json": tok_json.encode()})
    with pytest.raises(travik.TractError) as error:
        travik.TractEmbedModel(options=travik.TractOptions(model_name="MultilingualE5Large", cache_dir=str(root)))
    text = str(error.value)
    assert text.startswith("tract model init failed: onnx parse failed: external data of tensor ")
    assert f'location "{location}"' in text


@pytest.mark.parametrize("cut", [1, 7, 100, -5])
def test_truncated_graph_files_are_a_clear_error(hub, tmp_path, tok_json, cut):
    graph = fx.graph_bytes()
    fx.serve(hub, BGE[1], {"onnx/model.onnx": graph[:cut], "tokenizer.json": tok_json.encode()})
    with pytest.raises(travik.TractError, match="^tract model init failed: onnx parse failed: "):
        travik.TractEmbedModel(options=travik.TractOptions(cache_dir=str(tmp_path)))


def test_construction_lets_other_threads_run_while_it_downloads(hub, tmp_path, tok_json):
    # The hub answers from a Python thread of this process: a constructor that kept the interpreter lock while
    # it waited for the download would never see the answer.
    serve_model(hub, BGE, tok_json, fx.graph_bytes())
    built = []
    worker = threading.Thread(
        target=lambda: built.append(travik.FastEmbedModel(options=travik.FastEmbedOptions(cache_dir=str(tmp_path)))),
        daemon=True,
    )
    worker.start()
    worker.join(120)
    assert built and built[0].dimensions == 384


def test_a_missing_runtime_library_says_how_to_install_it(tmp_path):
    import subprocess
    import sys

    code = (
        "import travik\n"
        "try:\n"
        "    travik.FastEmbedModel(options=travik.FastEmbedOptions(cache_dir=%r))\n"
        "except travik.FastEmbedError as e:\n"
        "    print(e)\n" % str(tmp_path)
    )
    env = dict(os.environ, TRAVIK_ONNXRUNTIME_LIB=str(tmp_path / "libonnxruntime.so.missing"))
    model_dir = tmp_path / "Xenova" / "bge-small-en-v1.5"
    (model_dir / "onnx").mkdir(parents=True)
    (model_dir / "onnx" / "model.onnx").write_bytes(fx.graph_bytes())
    (model_dir / "tokenizer.json").write_text(fx.tokenizer_json())
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.stdout.startswith("fastembed init failed: ONNX Runtime library could not be loaded")
    assert "pip install onnxruntime" in out.stdout


# ---- concurrent calls on one session ----

@pytest.mark.parametrize("kind", ["tract", "fast"])
async def test_calls_take_their_turns_on_the_session_in_call_order(hub, tmp_path, tok_json, kind):
    from engine_turns import (assert_a_burst_of_calls_all_answer, assert_a_cancelled_waiter_leaves_the_queue,
                              assert_calls_are_served_in_call_order)

    serve_model(hub, MINILM, tok_json, fx.graph_bytes(dim=MINILM[4]))
    model = build(kind, model_name=MINILM[0], cache_dir=str(tmp_path / "c"))

    def vectors(response):
        return np.round(np.asarray(response.embeddings), 5).tolist()

    def call(n):
        return model.embed(fx.TEXTS * 16 if n == 0 else fx.TEXTS[n % len(fx.TEXTS):][:1])

    await assert_calls_are_served_in_call_order(model, call)
    await assert_a_burst_of_calls_all_answer(call, vectors)
    await assert_a_cancelled_waiter_leaves_the_queue(call)


def test_a_session_runs_on_no_more_threads_than_the_process_may_use(tmp_path):
    # Pinned to one core, a session's run has the calling thread alone: no pool thread per core of the machine.
    # (The runtime's own threads, named travik-..., are not counted: its blocking pool grows as it likes.)
    from child_python import run_child

    run_child("""
        import asyncio, os, pathlib, sys
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import onnx_fixtures as fx
        import travik

        repo = pathlib.Path(sys.argv[1], "Qdrant", "all-MiniLM-L6-v2-onnx")
        repo.mkdir(parents=True)
        (repo / "model.onnx").write_bytes(fx.graph_bytes(dim=384))
        (repo / "tokenizer.json").write_text(fx.tokenizer_json())

        def model():
            return travik.FastEmbedModel(options=travik.FastEmbedOptions(model_name="AllMiniLML6V2",
                                                                         cache_dir=sys.argv[1],
                                                                         show_download_progress=False))

        def threads():  # those of the engine, not the runtime's own (named travik-...)
            names = [open(f"/proc/self/task/{t}/comm").read() for t in os.listdir("/proc/self/task")]
            return len([name for name in names if not name.startswith("travik-")])

        async def embed(m):
            return len((await m.embed(fx.TEXTS)).embeddings)

        first = model()
        assert asyncio.run(embed(first)) == len(fx.TEXTS)  # the runtime's own threads started
        before = threads()
        second = model()
        assert asyncio.run(embed(second)) == len(fx.TEXTS)
        assert threads() == before, (before, threads())
    """, args=(str(tmp_path / "cache"),))
