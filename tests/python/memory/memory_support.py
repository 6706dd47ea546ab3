"""Shared pieces of the memory tests: a tiny deterministic embedding model and a dict-backed Python backend."""
from __future__ import annotations

import asyncio
import hashlib
import threading

from travik import EmbeddingModel, MemoryBackend

DIM = 64


def word_vector(text: str) -> list[float]:
    """Bag of words: each word adds to two coordinates picked by its hash, so shared words mean similar vectors."""
    vector = [0.0] * DIM
    for word in text.lower().replace(",", " ").replace(".", " ").split():
        digest = int.from_bytes(hashlib.sha256(word.encode()).digest()[:4], "big")
        vector[digest % DIM] += 1.0
        vector[(digest >> 8) % DIM] += 0.5
    return vector


class WordEmbedder(EmbeddingModel):
    def __init__(self):
        super().__init__(model_id="words", dimensions=DIM)
        self.calls = []

    async def embed(self, texts):
        self.calls.append(list(texts))
        await asyncio.sleep(0)
        return {"embeddings": [word_vector(t) for t in texts], "model": "words", "metadata": None}


class DictBackend(MemoryBackend):
    """Entries in a dict; records the loop and thread each coroutine ran on."""

    def __init__(self):
        self.entries = {}
        self.seen = []  # (loop, thread id) per call

    def _note(self):
        self.seen.append((asyncio.get_running_loop(), threading.get_ident()))

    async def put(self, entry):
        self._note()
        self.entries[entry["id"]] = entry

    async def get(self, id):
        self._note()
        return self.entries.get(id)

    async def delete(self, id):
        self._note()
        return self.entries.pop(id, None) is not None

    async def list(self):
        self._note()
        return list(self.entries.values())

    async def len(self):
        self._note()
        return len(self.entries)

    async def search_by_bands(self, bands, limit):
        self._note()
        hits = [e for e in self.entries.values() if any(a == b for a, b in zip(e["bands"], bands))]
        return hits[:limit]
