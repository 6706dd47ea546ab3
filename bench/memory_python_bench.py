"""Memory from Python: top-10 search over 100,000 entries of 384 dimensions on the in-memory backend, beside
a numpy brute-force cosine top-10 of the same vectors, and add throughput per backend.

    PYTHONPATH=build/dev/python python3 bench/memory_python_bench.py [--entries N]

numpy is needed for the comparison only (bench-only dependency); without it that column is skipped.
"""
import argparse
import asyncio
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from travik import EmbeddingModel, InMemoryBackend, JsonlBackend, Memory, ValkeyBackend  # noqa: E402

# The comparison runs on the same two cores as the store; set before numpy loads its BLAS.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "2")

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None

DIM = 384


class TableEmbedder(EmbeddingModel):
    """Returns precomputed vectors: text "v<i>" maps to row i; any other text to a fixed query vector."""

    def __init__(self, rows, query):
        super().__init__(model_id="table", dimensions=DIM)
        self.rows, self.query = rows, query

    async def embed(self, texts):
        return {"embeddings": [self.rows[int(t[1:])] if t.startswith("v") and t[1:].isdigit() else self.query
                               for t in texts], "model": "table", "metadata": None}


def vectors(count, seed=11):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(count)]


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
    return statistics.median(times), min(times)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--add-entries", type=int, default=5_000)
    args = parser.parse_args()

    rows = vectors(args.entries)
    query = [x + 0.1 * y for x, y in zip(rows[42], vectors(1, seed=99)[0])]  # close to row 42
    embedder = TableEmbedder(rows, query)

    memory = Memory(embedder, InMemoryBackend())
    elapsed = await fill(memory, args.entries)
    print(f"in-memory add: {args.entries} entries of {DIM} dims in {elapsed:.2f} s "
          f"({args.entries / elapsed:,.0f} entries/s, batches of 1000)")

    results = await memory.search("query", limit=10)
    median, best = await timed(lambda: memory.search("query", limit=10), 20)
    print(f"Memory.search top-10 over {args.entries}: median {median * 1e3:.2f} ms, best {best * 1e3:.2f} ms "
          f"(top hit {results[0].id}, score {results[0].score:.4f})")
    median, best = await timed(lambda: memory.count(), 50)
    print(f"Memory.count (the Python round trip alone): median {median * 1e3:.3f} ms, best {best * 1e3:.3f} ms")
    median, best = await timed(lambda: memory.search_local("query", limit=10), 5)
    print(f"Memory.search_local top-10 over {args.entries}: median {median * 1e3:.2f} ms, best {best * 1e3:.2f} ms")

    if np is not None:
        matrix = np.asarray(rows, dtype=np.float32)
        matrix /= np.linalg.norm(matrix, axis=1, keepdims=True)
        q = np.asarray(query, dtype=np.float32)

        def numpy_top10():
            scores = matrix @ (q / np.linalg.norm(q))
            top = np.argpartition(-scores, 10)[:10]
            return top[np.argsort(-scores[top])]

        times = []
        for _ in range(20):
            start = time.perf_counter()
            top = numpy_top10()
            times.append(time.perf_counter() - start)
        print(f"numpy brute-force cosine top-10 over {args.entries}: median {statistics.median(times) * 1e3:.2f} ms, "
              f"best {min(times) * 1e3:.2f} ms (top hit e{top[0]}; threads: OMP_NUM_THREADS="
              f"{os.environ.get('OMP_NUM_THREADS', 'unset')})")
    else:
        print("numpy is not installed: brute-force comparison skipped")

    small = args.add_entries
    with tempfile.TemporaryDirectory() as folder:
        backends = [("in-memory", lambda: InMemoryBackend())]
        jsonl_path = str(pathlib.Path(folder) / "bench.jsonl")
        backends.append(("jsonl", None))
        server = None
        try:
            from redis_server import RedisServer
            server = RedisServer()
            if server.binary:
                server.start()
                backends.append(("valkey", lambda: ValkeyBackend(server.url, prefix="bench:")))
            for name, make in backends:
                backend = await JsonlBackend.create(jsonl_path) if make is None else make()
                elapsed = await fill(Memory(embedder, backend), small, batch=100)
                print(f"add throughput ({name}): {small / elapsed:,.0f} entries/s ({small} entries, batches of 100)")
        finally:
            if server is not None:
                server.stop()


if __name__ == "__main__":
    asyncio.run(main())
