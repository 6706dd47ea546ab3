"""Memory from Python: top-10 search over 10,000, 100,000 and 1,000,000 entries of 384 dimensions on the in-memory
backend, beside a numpy brute-force cosine top-10 over the same vectors, and add throughput per backend.

Two queries per size: one near a stored vector (its bands match, so only band candidates are scored) and one far
from every entry (no band matches, so every entry is scored). The search is approximate, so every line gives its
recall@10 against the exact cosine top 10 beside the times: a faster search that finds other entries is not faster
at the same job. A last line gives recall@10 on real embeddings: all-MiniLM-L6-v2 vectors (the real model's wheels, as
bench/onnx_embed_bench.py finds them; skipped with a line when they are missing) of 2,000 sentences of the Python
standard library's docstrings, searched with 200 other sentences of them.

    PYTHONPATH=build/dev/python python3 bench/memory_python_bench.py [--sizes 10000,100000] [--baseline DIR]

--baseline DIR runs the same searches with the travik module found in DIR (another build) in a second process and
prints both side by side with their ratio. numpy makes the vectors and is the comparison (bench-only dependency);
without it the vectors come from `random` and the comparison is skipped.
"""
import argparse
import asyncio
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

# The comparison runs on the same two cores as the store; set before numpy loads its BLAS.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "2")

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None

DIM = 384


def make_rows(count, seed=11):
    if np is not None:
        return np.random.default_rng(seed).standard_normal((count, DIM), dtype=np.float32)
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(count)]


def as_list(row):
    return row.tolist() if np is not None else list(row)


def queries(rows):
    """A vector near row 42 (its bands match) and an unrelated one (no band matches)."""
    far = make_rows(2, seed=99)
    near = [x + 0.05 * y for x, y in zip(as_list(rows[42]), as_list(far[0]))]
    return {"bands match": near, "no band match": as_list(far[1])}


def make_embedder(EmbeddingModel, rows, by_text):
    class TableEmbedder(EmbeddingModel):
        """Text "v<i>" maps to row i; a query text to its vector."""

        def __init__(self):
            super().__init__(model_id="table", dimensions=DIM)

        async def embed(self, texts):
            return {"embeddings": [as_list(rows[int(t[1:])]) if t[1:].isdigit() else by_text[t] for t in texts],
                    "model": "table", "metadata": None}

    return TableEmbedder()


async def fill(memory, count, batch=1000):
    start = time.perf_counter()
    for first in range(0, count, batch):
        await memory.add_many([{"id": f"e{i}", "text": f"v{i}"} for i in range(first, min(first + batch, count))])
    return time.perf_counter() - start


async def timed(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        await call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def search_times(sizes):
    """{size: {query: (median seconds, the ids of the hits)}} for this process's travik."""
    from travik import EmbeddingModel, InMemoryBackend, Memory

    out = {}
    for size in sizes:
        rows = make_rows(size)
        by_text = queries(rows)
        memory = Memory(make_embedder(EmbeddingModel, rows, by_text), InMemoryBackend())
        fill_s = await fill(memory, size)
        out[size] = {"fill": fill_s}
        for label in by_text:
            hits = await memory.search(label, limit=10)
            repeats = 20 if size <= 100_000 else 5
            out[size][label] = (await timed(lambda: memory.search(label, limit=10), repeats), [h.id for h in hits])
        del memory, rows
    return out


def numpy_times(sizes):
    out = {}
    for size in sizes:
        matrix = make_rows(size)
        by_text = queries(matrix)
        matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
        out[size] = {}
        for label, query in by_text.items():
            q = np.asarray(query, dtype=np.float32)

            def top10():
                scores = matrix @ (q / np.linalg.norm(q))
                top = np.argpartition(-scores, 10)[:10]
                return top[np.argsort(-scores[top])]

            times = []
            for _ in range(10):
                start = time.perf_counter()
                top = top10()
                times.append(time.perf_counter() - start)
            out[size][label] = (statistics.median(times), [f"e{i}" for i in top])
        del matrix
    return out


async def add_throughput(count):
    from travik import EmbeddingModel, InMemoryBackend, JsonlBackend, Memory, ValkeyBackend

    rows = make_rows(count)
    embedder = make_embedder(EmbeddingModel, rows, {})
    with tempfile.TemporaryDirectory() as folder:
        backends = [("in-memory", lambda: InMemoryBackend()), ("jsonl", None)]
        jsonl_path = str(pathlib.Path(folder) / "bench.jsonl")
        server = None
        try:
            from redis_server import RedisServer
            server = RedisServer()
            if server.binary:
                server.start()
                backends.append(("valkey", lambda: ValkeyBackend(server.url, prefix="bench:")))
            for name, make in backends:
                backend = await JsonlBackend.create(jsonl_path) if make is None else make()
                elapsed = await fill(Memory(embedder, backend), count, batch=100)
                print(f"add throughput ({name}): {count / elapsed:,.0f} entries/s ({count} entries, batches of 100)")
        finally:
            if server is not None:
                server.stop()


def docstring_sentences():
    """English sentences of the Python standard library's docstrings (real text that every machine has), in a
    fixed order."""
    import importlib
    import inspect
    import re
    import warnings

    found = set()
    names = sorted(n for n in sys.stdlib_module_names if not n.startswith("_") and n not in ("antigravity", "this"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            try:
                module = importlib.import_module(name)
            except Exception:  # noqa: BLE001 - a module this platform lacks
                continue
            for obj in [module] + [v for _, v in inspect.getmembers(module) if callable(v)]:
                doc = inspect.getdoc(obj) or ""
                for s in re.split(r"(?<=[.!?])\s+", " ".join(doc.split())):
                    if 5 <= len(s.split()) <= 40 and s[0].isupper() and s.endswith("."):
                        found.add(s)
    out = sorted(found)
    random.Random(7).shuffle(out)
    return out


async def real_recall(entries=2_000, query_count=200):
    """recall@10 of searches over real all-MiniLM-L6-v2 vectors of sentences of the standard library's docs."""
    import onnx_embed_bench as ob
    from travik import EmbeddingModel, EmbedOptions, InMemoryBackend, Memory

    files, missing = ob.real_files()
    if files is None or np is None:
        print(f"recall@10 on real embeddings: skipped, {missing or 'numpy missing'}")
        return
    texts = docstring_sentences()[:entries + query_count]
    stored, asked = texts[:entries], texts[entries:]
    graph, tok_json = files
    with tempfile.TemporaryDirectory() as root:
        repo = pathlib.Path(root, "Qdrant", "all-MiniLM-L6-v2-onnx")
        repo.mkdir(parents=True)
        (repo / "model.onnx").write_bytes(graph)
        (repo / "tokenizer.json").write_text(tok_json)
        model = EmbeddingModel.local(options=EmbedOptions(model_name="AllMiniLML6V2", cache_dir=root,
                                                          show_download_progress=False))
        memory = Memory(model, InMemoryBackend())
        for first in range(0, len(stored), 256):
            await memory.add_many([{"id": f"e{i}", "text": stored[i]}
                                   for i in range(first, min(first + 256, len(stored)))])
        matrix = np.asarray((await model.embed(stored)).embeddings, dtype=np.float32)
        queries_v = np.asarray((await model.embed(asked)).embeddings, dtype=np.float32)
        matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
        recalls, counts = [], []
        for text, q in zip(asked, queries_v):
            hits = [h.id for h in await memory.search(text, limit=10)]
            scores = matrix @ (q / np.linalg.norm(q))
            exact = {f"e{i}" for i in np.argsort(-scores)[:10]}
            recalls.append(len(set(hits) & exact) / 10)
            counts.append(len(hits))
    print(f"recall@10 on real embeddings (all-MiniLM-L6-v2 vectors of {len(stored):,} sentences of the Python "
          f"standard library's docstrings, "
          f"{len(asked)} other sentences as queries): mean {statistics.mean(recalls):.2f}, "
          f"median {statistics.median(recalls):.2f}; hits per search mean {statistics.mean(counts):.1f}, "
          f"fewer than 10 in {sum(c < 10 for c in counts)} of {len(counts)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--add-entries", type=int, default=5_000)
    parser.add_argument("--baseline", help="folder holding another build's travik module, for a before/after column")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the baseline's own run
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    if args.json:
        print(json.dumps(asyncio.run(search_times(sizes))))
        return

    baseline = None
    if args.baseline:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.baseline, os.environ.get("PYTHONPATH", "")]))
        run = subprocess.run([sys.executable, __file__, "--sizes", args.sizes, "--json"], env=env, check=True,
                             capture_output=True, text=True)
        baseline = {int(k): v for k, v in json.loads(run.stdout.strip().splitlines()[-1]).items()}
    ours = asyncio.run(search_times(sizes))
    theirs = numpy_times(sizes) if np is not None else None

    print(f"{'entries':>9} {'query':<14} {'travik ms':>10} {'hits':>5} {'recall@10':>9} {'numpy ms':>9} "
          f"{'numpy/travik':>13}" + (f" {'before ms':>10} {'before/after':>13}" if baseline else "") + "  top hits")
    for size in sizes:
        for label in ("bands match", "no band match"):
            seconds, hits = ours[size][label]
            line = f"{size:>9,} {label:<14} {seconds * 1e3:>10.2f} {len(hits):>5}"
            if theirs:
                numpy_s, exact = theirs[size][label]
                recall = len(set(hits) & set(exact)) / len(exact)
                line += f" {recall:>9.2f} {numpy_s * 1e3:>9.2f} {numpy_s / seconds:>12.1f}x"
            else:
                line += f" {'-':>9} {'-':>9} {'-':>13}"
            if baseline:
                before_s, _ = baseline[size][label]
                line += f" {before_s * 1e3:>10.2f} {before_s / seconds:>12.1f}x"
            line += f"  {hits[0] if hits else '-'}" + (f" / numpy {exact[0]}" if theirs else "")
            print(line)
        print(f"{size:>9,} filled in {ours[size]['fill']:.1f} s (batches of 1000)")
    print(f"numpy threads: OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    asyncio.run(add_throughput(args.add_entries))
    asyncio.run(real_recall())


if __name__ == "__main__":
    main()
