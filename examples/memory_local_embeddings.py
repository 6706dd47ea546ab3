"""A memory whose embeddings are computed on this machine by an ONNX model of the embedding catalogue, with no
service and no network: the model's files are already in the model cache.

By default a tiny stand-in model (made with the `onnx` and `tokenizers` packages, as the tests make theirs) is
written into a temporary cache under the catalogue name AllMiniLML6V2, so the program runs anywhere those two
packages and `onnxruntime` are installed. Set TRAVIK_EXAMPLE_EMBED_MODEL to a catalogue name (for example
AllMiniLML6V2) to download and use the real model into the user cache directory instead.

    PYTHONPATH=build/dev/python .venv/bin/python examples/memory_local_embeddings.py
"""
import asyncio
import os
import pathlib
import sys
import tempfile

from travik import EmbeddingModel, EmbedOptions, InMemoryBackend, Memory

NOTES = [
    {"id": "paris", "text": "Paris is the capital of France", "metadata": {"topic": "geography"}},
    {"id": "tokyo", "text": "Tokyo is the capital of Japan", "metadata": {"topic": "geography"}},
    {"id": "pasta", "text": "Boil pasta in salted water for ten minutes", "metadata": {"topic": "cooking"}},
    {"id": "bread", "text": "Bread dough needs time to rise", "metadata": {"topic": "cooking"}},
]


def tiny_model_cache(folder: str) -> str:
    """A cache root holding the stand-in model where the catalogue row AllMiniLML6V2 expects its files."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
    import onnx_fixtures

    repo = pathlib.Path(folder) / "Qdrant" / "all-MiniLM-L6-v2-onnx"
    repo.mkdir(parents=True)
    (repo / "model.onnx").write_bytes(onnx_fixtures.graph_bytes())
    (repo / "tokenizer.json").write_text(onnx_fixtures.tokenizer_json(), encoding="utf-8")
    return folder


async def main(embedder: EmbeddingModel) -> None:
    memory = Memory(embedder, InMemoryBackend())
    print("added:", await memory.add_many(NOTES))
    for hit in await memory.search("what is the capital of Japan", limit=2):
        print("search:", hit)
    vectors = (await embedder.embed(["one text", "and another, longer text"])).embeddings
    unit = all(abs(sum(x * x for x in v) - 1.0) < 1e-4 for v in vectors)
    print(f"vectors: {len(vectors)} of {len(vectors[0])}, unit length: {unit}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        # Making and loading the model reads files and starts ONNX Runtime: done before the event loop runs.
        name = os.environ.get("TRAVIK_EXAMPLE_EMBED_MODEL")
        options = EmbedOptions(model_name=name) if name else EmbedOptions(
            model_name="AllMiniLML6V2", cache_dir=tiny_model_cache(folder), show_download_progress=False)
        embedder = EmbeddingModel.local(options=options)
        print(f"model: {embedder.model_id}, {embedder.dimensions} dimensions")
        asyncio.run(main(embedder))
