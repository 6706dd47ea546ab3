"""Small mutations of a tiny llama GGUF, each derived from its index alone: the loader fuzz
(fuzz/gguf_loader_fuzz.py) runs thousands of them, and the loader tests keep the ones that once crashed an engine.

    content, description = mutate(data, index, data_offset(path), token_strings(data))
"""
from __future__ import annotations

import random
import struct
from pathlib import Path

from gguf_fixtures import write_tiny_llama

BOUNDARY = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000, 2**63 - 1, 2**64 - 1]


def base_file(directory: Path) -> Path:
    path = directory / "base.gguf"
    if not path.exists():
        write_tiny_llama(path, context_length=64, embedding=16, blocks=1, feed_forward=32, heads=2, kv_heads=1)
    return path


def data_offset(path: Path) -> int:
    """Where the tensor data starts: everything before it is header, metadata and tensor index."""
    import gguf
    return gguf.GGUFReader(str(path)).data_offset


def token_strings(data: bytes) -> list[tuple[int, int]]:
    """(offset, length) of each string of tokenizer.ggml.tokens."""
    key = b"tokenizer.ggml.tokens"
    at = data.find(key) + len(key)
    _type, _item_type, count = struct.unpack_from("<IIQ", data, at)
    at += 16
    spans = []
    for _ in range(count):
        (length,) = struct.unpack_from("<Q", data, at)
        spans.append((at + 8, length))
        at += 8 + length
    return spans


def mutate(data: bytes, index: int, header_end: int, tokens: list[tuple[int, int]]) -> tuple[bytes, str]:
    """The mutation of this index and a short description of it."""
    rng = random.Random(index)
    out = bytearray(data)
    kind = index % 6
    if kind == 0:  # one bit of the header, metadata or index
        at = rng.randrange(header_end)
        bit = rng.randrange(8)
        out[at] ^= 1 << bit
        return bytes(out), f"flip bit {bit} at {at}"
    if kind == 1:  # one byte of the header, metadata or index
        at = rng.randrange(header_end)
        value = rng.randrange(256)
        out[at] = value
        return bytes(out), f"byte {value:#04x} at {at}"
    if kind == 2:  # a counted field set to a boundary value
        at = rng.randrange(header_end - 8)
        value = rng.choice(BOUNDARY)
        out[at:at + 8] = struct.pack("<Q", value)
        return bytes(out), f"u64 {value:#x} at {at}"
    if kind == 3:  # one token string made equal to another of the same length
        same: dict[int, list[int]] = {}
        for i, (_, length) in enumerate(tokens):
            same.setdefault(length, []).append(i)
        groups = [ids for ids in same.values() if len(ids) > 1]
        ids = rng.choice(groups)
        a, b = rng.sample(ids, 2)
        (at_a, length), (at_b, _) = tokens[a], tokens[b]
        out[at_b:at_b + length] = data[at_a:at_a + length]
        return bytes(out), f"token {b} equal to token {a}"
    if kind == 4:  # several bytes at once in the header, metadata or index
        changes = []
        for _ in range(rng.randrange(2, 6)):
            at = rng.randrange(header_end)
            out[at] = rng.randrange(256)
            changes.append(str(at))
        return bytes(out), "bytes at " + ",".join(changes)
    # the file cut short
    keep = rng.randrange(len(data))
    return bytes(out[:keep]), f"cut at {keep}"
