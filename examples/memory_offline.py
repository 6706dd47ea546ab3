"""A memory that finds notes again by meaning, offline: a tiny embedding model written in Python (a bag of
hashed words) stands in for a real one, and the notes live in a JSON-lines file.

    PYTHONPATH=build/dev/python .venv/bin/python examples/memory_offline.py
"""
import asyncio
import hashlib
import pathlib
import tempfile

from travik import EmbeddingModel, JsonlBackend, Memory

DIM = 64


class HashedWords(EmbeddingModel):
    """Each word adds weight to two coordinates picked by its hash: texts sharing words point the same way."""

    def __init__(self):
        super().__init__(model_id="hashed-words", dimensions=DIM)

    async def embed(self, texts):
        vectors = []
        for text in texts:
            vector = [0.0] * DIM
            for word in text.lower().replace(",", " ").replace(".", " ").split():
                digest = int.from_bytes(hashlib.sha256(word.encode()).digest()[:4], "big")
                vector[digest % DIM] += 1.0
                vector[(digest >> 8) % DIM] += 0.5
            vectors.append(vector)
        return {"embeddings": vectors, "model": "hashed-words", "metadata": None}


NOTES = [
    {"id": "paris", "text": "Paris is the capital of France", "metadata": {"topic": "geography"}},
    {"id": "tokyo", "text": "Tokyo is the capital of Japan", "metadata": {"topic": "geography"}},
    {"id": "pasta", "text": "Boil pasta in salted water for ten minutes", "metadata": {"topic": "cooking"}},
    {"id": "bread", "text": "Bread dough needs time to rise", "metadata": {"topic": "cooking"}},
]


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "notes.jsonl"
        memory = Memory(HashedWords(), await JsonlBackend.create(str(path)))
        print("added:", await memory.add_many(NOTES))

        for hit in await memory.search("what is the capital of Japan", limit=2):
            print("search:      ", hit)
        for hit in await memory.search("how long to boil pasta", limit=3, metadata_filter={"topic": "cooking"}):
            print("cooking only:", hit)
        for hit in await memory.search_local("Bread dough needs time", limit=1):
            print("local:       ", hit)

        await memory.delete("tokyo")
        # A new backend over the same file sees what the first one wrote.
        reopened = Memory.local(await JsonlBackend.create(str(path)))
        print("after reopen:", await reopened.count(), "notes;", await reopened.get("paris"))


if __name__ == "__main__":
    asyncio.run(main())
