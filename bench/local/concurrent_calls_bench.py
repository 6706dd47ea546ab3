"""Four concurrent calls on one local engine against four calls in a row, side by side in one run, with the
process's thread count (sampled while the calls run) beside each.

Calls on one loaded model take turns, so four at once should cost about four times one, and no more threads
than one call uses. Engines: the llama.cpp provider and the tensor-library LLM on a small generated llama GGUF
(always answers "a", so every call generates exactly the requested tokens), the ONNX Runtime embedder on a
MiniLM-shaped graph of random weights and the BERT embedder on a generated BERT of the same shape (each call
embeds --texts texts), each through its Python class.

    PYTHONPATH=build/dev/python python3 bench/local/concurrent_calls_bench.py [--repeats 3] [--tokens 32] [--texts 32]
"""
from __future__ import annotations

import argparse
import asyncio
import base64
import hashlib
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

CHECKOUT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))

from gguf_fixtures import write_tiny_llama  # noqa: E402
from travik import ChatMessage, CompletionOptions, LlamaCppOptions, LlamaCppProvider  # noqa: E402

SHAPE = dict(context_length=512, embedding=256, blocks=4, feed_forward=768, heads=8, kv_heads=4)
COMMIT = "0123456789abcdef0123456789abcdef01234567"


class ThreadSampler:
    """The most threads this process had while it ran, sampled every millisecond."""

    def __init__(self):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, len(os.listdir("/proc/self/task")))
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()


async def measure(call, repeats):
    """(seconds for one, four in a row, four at once; peak threads of one and of four at once), medians."""
    await call()  # warm-up
    one, row, together, threads_one, threads_four = [], [], [], [], []
    for _ in range(repeats):
        with ThreadSampler() as sampled:
            started = time.perf_counter()
            await call()
            one.append(time.perf_counter() - started)
        threads_one.append(sampled.peak)
        started = time.perf_counter()
        for _ in range(4):
            await call()
        row.append(time.perf_counter() - started)
        with ThreadSampler() as sampled:
            started = time.perf_counter()
            await asyncio.gather(*(call() for _ in range(4)))
            together.append(time.perf_counter() - started)
        threads_four.append(sampled.peak)
    med = statistics.median
    return med(one), med(row), med(together), max(threads_one), max(threads_four)


def report(name, figures):
    one, row, together, threads_one, threads_four = figures
    print(f"{name:<14} one {one * 1000:8.1f} ms   4 in a row {row * 1000:8.1f} ms   4 at once {together * 1000:8.1f} ms"
          f"   at once / in a row {together / row:5.2f}   threads: one call {threads_one}, 4 at once {threads_four}")


async def llamacpp(directory, args):
    path = write_tiny_llama(directory / "bench-a.gguf", always="a", **SHAPE)
    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=str(path)))
    await provider.load()
    options = CompletionOptions(max_tokens=args.tokens, temperature=0.0)

    async def call():
        response = await provider.complete([ChatMessage.user("hello there")], options)
        assert response.usage.completion_tokens == args.tokens

    try:
        report("llama.cpp", await measure(call, args.repeats))
    finally:
        await provider.unload()


async def tensor_llm(directory, args):
    try:
        import _travik_testing as testing
        import tiny_byte_llama
        from mock_http import MockHttpServer
    except ImportError as missing:
        print(f"tensor-library LLM skipped: {missing}")
        return
    from travik import CandleLlmOptions, CandleLlmProvider
    plain = tiny_byte_llama.write_gguf(directory / "tensor-a-f32.gguf", "always:a")
    quantized = directory / "tensor-a-q4_k_m.gguf"
    testing.quantize_gguf(str(plain), str(quantized), "Q4_K_M")
    with MockHttpServer() as hub:
        os.environ["HF_ENDPOINT"] = hub.url
        os.environ["HOME"] = str(directory / "home")
        for name, content in [("tokenizer.json", tiny_byte_llama.tokenizer_json().encode()),
                              ("unsloth.Q4_K_M.gguf", quantized.read_bytes())]:
            hub.add_route(f"/bench/tiny/resolve/main/{name}", method="GET", ranges=True,
                          body_b64=base64.b64encode(content).decode(),
                          headers=[["x-repo-commit", COMMIT], ["etag", f'"{hashlib.sha256(content).hexdigest()}"']])
        provider = CandleLlmProvider(options=CandleLlmOptions(model_id="bench/tiny"))
        await provider.load()
        options = CompletionOptions(max_tokens=args.tokens, temperature=0.0)

        async def call():
            await provider.complete([ChatMessage.user("hello there")], options)

        try:
            report("tensor LLM", await measure(call, args.repeats))
        finally:
            await provider.unload()


def embed_texts(count):
    return [f"text number {n}: the quick brown fox jumps over the lazy dog" for n in range(count)]


async def onnx_embed(directory, args):
    try:
        import onnx_fixtures as fx
    except ImportError as missing:
        print(f"ONNX embedder skipped: {missing}")
        return
    from travik import FastEmbedModel, FastEmbedOptions
    repo = directory / "onnx-cache" / "Qdrant" / "all-MiniLM-L6-v2-onnx"
    repo.mkdir(parents=True)
    (repo / "model.onnx").write_bytes(fx.minilm_shaped_graph())
    (repo / "tokenizer.json").write_text(fx.tokenizer_json(truncate=128))
    model = FastEmbedModel(options=FastEmbedOptions(model_name="AllMiniLML6V2", cache_dir=str(directory / "onnx-cache"),
                                                    show_download_progress=False))
    texts = embed_texts(args.texts)

    async def call():
        assert len((await model.embed(texts)).embeddings) == len(texts)

    report("ONNX embed", await measure(call, args.repeats))


async def bert_embed(directory, args):
    from bert_models import make_bert_files
    from travik import CandleEmbedModel, CandleEmbedOptions
    repo = directory / "bert-cache" / "bench" / "bert"
    repo.mkdir(parents=True)
    for name, content in make_bert_files(hidden=384, layers=6, heads=12, intermediate=1536).items():
        (repo / name).write_bytes(content)
    model = CandleEmbedModel(options=CandleEmbedOptions(model_id="bench/bert", cache_dir=str(directory / "bert-cache")))
    texts = embed_texts(args.texts)

    async def call():
        assert len((await model.embed(texts)).embeddings) == len(texts)

    report("BERT embed", await measure(call, args.repeats))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tokens", type=int, default=32)
    parser.add_argument("--texts", type=int, default=32)
    parser.add_argument("--only", choices=["llamacpp", "tensor", "onnx", "bert"], default=None)
    args = parser.parse_args()
    print(f"cores this process may use: {len(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        if args.only in (None, "llamacpp"):
            await llamacpp(directory, args)
        if args.only in (None, "tensor"):
            await tensor_llm(directory, args)
        if args.only in (None, "onnx"):
            await onnx_embed(directory, args)
        if args.only in (None, "bert"):
            await bert_embed(directory, args)


if __name__ == "__main__":
    asyncio.run(main())
