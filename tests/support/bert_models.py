"""Tiny BERT sentence-embedding models made at test time, a numpy reference encoder for their golden vectors,
and serving a model repository from the loopback hub (the hub's download protocol: a ranged GET answered with
the commit, a SHA-256 entity tag and the size).

    files = make_bert_files(dtype="F16", pad_fixed=None)     # {"config.json": bytes, ...}
    serve_repo(mock_http, "tiny/bert", files)
    want = reference_embed(files, ["Hello world"])            # numpy [n, hidden]
"""
from __future__ import annotations

import base64
import hashlib
import json
import struct

import numpy as np

COMMIT = "0123456789abcdef0123456789abcdef01234567"

WORDS = ["hello", "world", "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "a", "an", "is", "it",
         "cafe", "naive", "tokyo", "run", "##s", "##ing", "##ed", "##ly", "un", "##known", "!", "?", ".", ",",
         "東", "京", "long", "##er", "text", "embed", "##ding", "vector"]
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def make_tokenizer_json(pad_fixed: int | None = None, max_length: int = 64) -> bytes:
    """A WordPiece tokenizer.json made with the `tokenizers` package (lower-casing, accents stripped,
    [CLS] $A [SEP]). With `pad_fixed` the file itself pads every text to that length."""
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors

    vocab = {token: index for index, token in enumerate(SPECIALS + WORDS)}
    tokenizer = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]", max_input_chars_per_word=100))
    tokenizer.normalizer = normalizers.BertNormalizer(lowercase=True, strip_accents=True, handle_chinese_chars=True)
    tokenizer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tokenizer.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", vocab["[CLS]"]), ("[SEP]", vocab["[SEP]"])])
    tokenizer.enable_truncation(max_length)
    if pad_fixed is not None:
        tokenizer.enable_padding(length=pad_fixed, pad_id=0, pad_token="[PAD]")
    return tokenizer.to_str().encode()


def make_config(hidden=16, layers=2, heads=2, intermediate=32, positions=64, vocab=None, **extra) -> dict:
    config = {
        "architectures": ["BertModel"], "model_type": "bert",
        "vocab_size": vocab if vocab is not None else len(SPECIALS) + len(WORDS),
        "hidden_size": hidden, "num_hidden_layers": layers, "num_attention_heads": heads,
        "intermediate_size": intermediate, "hidden_act": "gelu", "hidden_dropout_prob": 0.1,
        "attention_probs_dropout_prob": 0.1, "max_position_embeddings": positions, "type_vocab_size": 2,
        "initializer_range": 0.02, "layer_norm_eps": 1e-12, "pad_token_id": 0,
        "position_embedding_type": "absolute", "use_cache": True, "classifier_dropout": None,
    }
    config.update(extra)
    return config


def make_weights(config: dict, seed: int = 7, prefix: str = "") -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    d, inner = config["hidden_size"], config["intermediate_size"]

    def w(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    out = {
        "embeddings.word_embeddings.weight": w(config["vocab_size"], d, scale=1.0),
        "embeddings.position_embeddings.weight": w(config["max_position_embeddings"], d, scale=0.5),
        "embeddings.token_type_embeddings.weight": w(config["type_vocab_size"], d, scale=0.5),
        "embeddings.LayerNorm.weight": 1 + w(d, scale=0.1), "embeddings.LayerNorm.bias": w(d, scale=0.1),
    }
    for i in range(config["num_hidden_layers"]):
        base = f"encoder.layer.{i}."
        for name, (rows, cols) in {"attention.self.query": (d, d), "attention.self.key": (d, d),
                                   "attention.self.value": (d, d), "attention.output.dense": (d, d),
                                   "intermediate.dense": (inner, d), "output.dense": (d, inner)}.items():
            out[base + name + ".weight"] = w(rows, cols)
            out[base + name + ".bias"] = w(rows, scale=0.1)
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            out[base + name + ".weight"] = 1 + w(d, scale=0.1)
            out[base + name + ".bias"] = w(d, scale=0.1)
    return {prefix + name: value for name, value in out.items()}


def write_safetensors(tensors: dict[str, np.ndarray], dtype: str = "F32") -> bytes:
    """The safetensors bytes of `tensors`, floats written as `dtype` (F32 or F16); integer arrays as I64."""
    header, chunks, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for name, array in tensors.items():
        if array.dtype.kind == "i":
            data, tag = array.astype("<i8").tobytes(), "I64"
        else:
            data = array.astype("<f2" if dtype == "F16" else "<f4").tobytes()
            tag = dtype
        header[name] = {"dtype": tag, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        chunks.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(chunks)


def read_safetensors(data: bytes) -> dict[str, np.ndarray]:
    length = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    kinds = {"F32": "<f4", "F16": "<f2", "I64": "<i8"}
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        out[name] = np.frombuffer(body[begin:end], dtype=kinds[entry["dtype"]]).reshape(entry["shape"])
    return out


def make_bert_files(dtype: str = "F32", pad_fixed: int | None = None, seed: int = 7, prefix: str = "",
                    **config_changes) -> dict[str, bytes]:
    config = make_config(**config_changes)
    weights = make_weights(config, seed=seed, prefix=prefix)
    weights[prefix + "embeddings.position_ids"] = np.arange(config["max_position_embeddings"], dtype=np.int64)[None]
    return {"config.json": json.dumps(config).encode(), "tokenizer.json": make_tokenizer_json(pad_fixed),
            "model.safetensors": write_safetensors(weights, dtype)}


def _layer_norm(x, weight, bias, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * weight + bias


def _gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def reference_hidden(files: dict[str, bytes], ids, type_ids, mask) -> np.ndarray:
    """The encoder's hidden states [B, L, D] in float64, masked keys excluded from attention."""
    config = json.loads(files["config.json"])
    tensors = {name.removeprefix("bert."): array.astype(np.float64)
               for name, array in read_safetensors(files["model.safetensors"]).items()}
    ids, type_ids, mask = np.asarray(ids), np.asarray(type_ids), np.asarray(mask, dtype=np.float64)
    batch, length = ids.shape
    eps, heads = config["layer_norm_eps"], config["num_attention_heads"]
    d = config["hidden_size"]
    size = d // heads
    x = (tensors["embeddings.word_embeddings.weight"][ids] + tensors["embeddings.position_embeddings.weight"][
        np.arange(length)][None] + tensors["embeddings.token_type_embeddings.weight"][type_ids])
    x = _layer_norm(x, tensors["embeddings.LayerNorm.weight"], tensors["embeddings.LayerNorm.bias"], eps)
    additive = (1.0 - mask)[:, None, None, :] * -1e30
    for i in range(config["num_hidden_layers"]):
        t = {name[len(f"encoder.layer.{i}."):]: value for name, value in tensors.items()
             if name.startswith(f"encoder.layer.{i}.")}

        def dense(v, name):
            return v @ t[name + ".weight"].T + t[name + ".bias"]

        def split(v):
            return v.reshape(batch, length, heads, size).transpose(0, 2, 1, 3)

        q, k, v = (split(dense(x, "attention.self." + n)) for n in ("query", "key", "value"))
        scores = q @ k.transpose(0, 1, 3, 2) / np.sqrt(size) + additive
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores /= scores.sum(-1, keepdims=True)
        context = (scores @ v).transpose(0, 2, 1, 3).reshape(batch, length, d)
        attended = _layer_norm(dense(context, "attention.output.dense") + x, t["attention.output.LayerNorm.weight"],
                               t["attention.output.LayerNorm.bias"], eps)
        inner = _gelu(dense(attended, "intermediate.dense"))
        x = _layer_norm(dense(inner, "output.dense") + attended, t["output.LayerNorm.weight"],
                        t["output.LayerNorm.bias"], eps)
    return x


def reference_embed(files: dict[str, bytes], texts: list[str]) -> np.ndarray:
    """Mean over each text's attention mask, then unit length: each text encoded and run on its own."""
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_str(files["tokenizer.json"].decode())
    rows = []
    for text in texts:
        enc = tokenizer.encode(text)
        hidden = reference_hidden(files, [enc.ids], [enc.type_ids], [enc.attention_mask])[0]
        mask = np.asarray(enc.attention_mask, dtype=np.float64)[:, None]
        pooled = (hidden * mask).sum(0) / max(mask.sum(), 1e-9)
        rows.append(pooled / max(np.linalg.norm(pooled), 1e-12))
    return np.asarray(rows)


def serve_repo(mock_http, repo: str, files: dict[str, bytes], revision: str = "main", commit: str = COMMIT,
               etags: dict[str, str] | None = None) -> None:
    """Answers the hub's downloads of `files` under `repo` at `revision`; `etags` replaces a file's entity tag
    (its SHA-256 otherwise)."""
    for name, content in files.items():
        etag = (etags or {}).get(name, hashlib.sha256(content).hexdigest())
        mock_http.add_route(f"/{repo}/resolve/{revision}/{name}", method="GET", ranges=True,
                            body_b64=base64.b64encode(content).decode(),
                            headers=[["x-repo-commit", commit], ["etag", f'"{etag}"']])
