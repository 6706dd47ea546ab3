"""Local ONNX sentence embeddings: texts per second for 1, 32 and 256 texts of about 30 tokens on a MiniLM-shaped
model (6 layers, 384 wide, random weights; the real all-MiniLM-L6-v2 when TRAVIK_REAL_MODELS=1 and its wheels are
installed), travik's FastEmbedModel against the pipeline a Python user would write on the same files: `tokenizers`
encode_batch, `onnxruntime` InferenceSession.run and numpy mean pooling and normalisation. Both use ONNX Runtime's
default threads. Prints figures and ratios; asserts nothing.

Run after a build: PYTHONPATH=build/dev/python python bench/onnx_embed_bench.py
"""
import asyncio
import pathlib
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

import onnx_fixtures as fx  # noqa: E402

WORDS = ("the quick brown fox jumps over the lazy dog hello world tokenizers everyone french words mixed here "
         "numbers appear too symbols show up sometimes").split()


def texts(n, words=24):
    return [" ".join(WORDS[(i + j) % len(WORDS)] for j in range(words)) for i in range(n)]


async def awaited(model, batch):
    return await model.embed(batch)


def best_rate(fn, count, min_seconds=1.0):
    fn()  # warm up
    best, spent = float("inf"), 0.0
    while spent < min_seconds:
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best, spent = min(best, took), spent + took
    return count / best


def main():
    import onnxruntime
    import tokenizers

    import travik

    graph = fx.minilm_shaped_graph()
    tok_json = fx.tokenizer_json()
    with tempfile.TemporaryDirectory() as root:
        repo = pathlib.Path(root, "Qdrant", "all-MiniLM-L6-v2-onnx")
        repo.mkdir(parents=True)
        (repo / "model.onnx").write_bytes(graph)
        (repo / "tokenizer.json").write_text(tok_json)
        model = travik.FastEmbedModel(options=travik.FastEmbedOptions(
            model_name="AllMiniLML6V2", cache_dir=root, show_download_progress=False))

        session = onnxruntime.InferenceSession(graph, providers=["CPUExecutionProvider"])
        tok = tokenizers.Tokenizer.from_str(tok_json)

        def python_pipeline(batch):
            encs = tok.encode_batch(batch)
            ids = np.array([e.ids for e in encs], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encs], dtype=np.int64)
            types = np.array([e.type_ids for e in encs], dtype=np.int64)
            hidden = session.run(None, {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0]
            m = mask[:, :, None].astype(np.float32)
            pooled = (hidden * m).sum(1) / np.maximum(m.sum(1), 1e-12)
            return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)

        print(f"tokens per text: {len(tok.encode(texts(1)[0]).ids)}")
        print(f"{'texts':>6} {'travik texts/s':>15} {'python texts/s':>15} {'ratio':>6}")
        for n in (1, 32, 256):
            batch = texts(n)
            ours = best_rate(lambda: asyncio.run(awaited(model, batch)), n)
            theirs = best_rate(lambda: python_pipeline(batch), n)
            print(f"{n:>6} {ours:>15.1f} {theirs:>15.1f} {ours / theirs:>6.2f}")


if __name__ == "__main__":
    main()
