"""A random-weight llama GGUF of realistic shape (about 0.5 B parameters) quantised to Q4_K_M with llama.cpp's
quantizer, made once and cached under ~/.cache/travik-bench/.

Random weights sample random tokens, so a run could end early on an end token and the sides would generate
different lengths. The model is built so it never samples one: every token embedding carries the same positive
value in dimension 0, no block writes to dimension 0 (row 0 of each output projection is zero), so the final norm
keeps that dimension positive; the output rows of the control tokens read only dimension 0, with a large negative
weight. Their logits sit far below every other token's, and min-p drops them: every side generates exactly the
requested number of tokens with its ordinary stop rule.

The vocabulary is the byte-level one of the tiny test models padded with filler tokens to 32,000; the prompts are
runs of letters that have no merge, one token per letter, so prompt lengths are exact.
"""
from __future__ import annotations

import os
import pathlib
import sys

import numpy as np

SHAPE = dict(vocab=32000, embedding=1024, blocks=24, feed_forward=4864, heads=16, kv_heads=4, context=4096)
NAME = "random-llama-0.5b-q4_k_m.gguf"
# Letters with no merge in the tiny vocabulary: each is one token, and no two fuse.
LETTERS = "abcdfgijkmnopqrstuvxyz"


def cache_dir() -> pathlib.Path:
    root = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(root) / "travik-bench"


def parameter_count() -> int:
    s = SHAPE
    head = s["embedding"] // s["heads"]
    attention = 2 * s["embedding"] * s["embedding"] + 2 * s["kv_heads"] * head * s["embedding"]
    block = attention + 3 * s["embedding"] * s["feed_forward"] + 2 * s["embedding"]
    return s["blocks"] * block + 2 * s["vocab"] * s["embedding"] + s["embedding"]


def _write_f16(path: pathlib.Path) -> None:
    import gguf
    from gguf_fixtures import CHATML_TEMPLATE, MERGES, SPECIALS, byte_symbols

    s = SHAPE
    base = byte_symbols() + ["he", "ll", "hell", "Ġw"]
    fillers = [f"Ġ{i}" for i in range(s["vocab"] - len(base) - len(SPECIALS))]
    tokens = base + fillers + SPECIALS
    n_vocab = len(tokens)
    embedding, head = s["embedding"], s["embedding"] // s["heads"]
    rng = np.random.default_rng(0)

    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_context_length(s["context"])
    writer.add_embedding_length(embedding)
    writer.add_block_count(s["blocks"])
    writer.add_feed_forward_length(s["feed_forward"])
    writer.add_head_count(s["heads"])
    writer.add_head_count_kv(s["kv_heads"])
    writer.add_rope_dimension_count(head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("default")
    writer.add_token_list(tokens)
    writer.add_token_types([gguf.TokenType.NORMAL] * (n_vocab - len(SPECIALS)) +
                           [gguf.TokenType.CONTROL] * len(SPECIALS))
    writer.add_token_merges(MERGES)
    writer.add_bos_token_id(tokens.index("<|endoftext|>"))
    writer.add_eos_token_id(tokens.index("<|im_end|>"))
    writer.add_add_bos_token(False)
    writer.add_chat_template(CHATML_TEMPLATE)

    def random(*shape, scale=0.02):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float16)

    def projection(rows, columns):
        w = random(rows, columns)
        w[0, :] = 0  # nothing writes to dimension 0 of the residual stream
        return w

    embeddings = random(n_vocab, embedding)
    embeddings[:, 0] = 1.0
    output = random(n_vocab, embedding)
    for special in SPECIALS:
        row = tokens.index(special)
        output[row, :] = 0
        output[row, 0] = -1.0
    writer.add_tensor("token_embd.weight", embeddings)
    writer.add_tensor("output_norm.weight", np.ones(embedding, np.float32))
    writer.add_tensor("output.weight", output)
    for b in range(s["blocks"]):
        writer.add_tensor(f"blk.{b}.attn_norm.weight", np.ones(embedding, np.float32))
        writer.add_tensor(f"blk.{b}.attn_q.weight", random(s["heads"] * head, embedding))
        writer.add_tensor(f"blk.{b}.attn_k.weight", random(s["kv_heads"] * head, embedding))
        writer.add_tensor(f"blk.{b}.attn_v.weight", random(s["kv_heads"] * head, embedding))
        writer.add_tensor(f"blk.{b}.attn_output.weight", projection(embedding, s["heads"] * head))
        writer.add_tensor(f"blk.{b}.ffn_norm.weight", np.ones(embedding, np.float32))
        writer.add_tensor(f"blk.{b}.ffn_gate.weight", random(s["feed_forward"], embedding))
        writer.add_tensor(f"blk.{b}.ffn_up.weight", random(s["feed_forward"], embedding))
        writer.add_tensor(f"blk.{b}.ffn_down.weight", projection(embedding, s["feed_forward"]))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def model_path() -> pathlib.Path:
    """The cached Q4_K_M file, made on first use (needs the dev build's test extension for the quantizer)."""
    target = cache_dir() / NAME
    if target.is_file():
        return target
    import _travik_testing as testing

    target.parent.mkdir(parents=True, exist_ok=True)
    plain = target.with_suffix(".f16")
    partial = target.with_suffix(".partial")
    print(f"making {target} ({parameter_count() / 1e9:.2f} B parameters)", file=sys.stderr)
    if not plain.is_file():
        _write_f16(partial)
        partial.replace(plain)
    try:
        testing.quantize_gguf(str(plain), str(partial), "Q4_K_M")
    finally:
        plain.unlink(missing_ok=True)
    partial.replace(target)
    return target


def prompt_text(tokens: int, seed: int) -> str:
    """User text that, in the ChatML template, makes a prompt of exactly `tokens` tokens."""
    overhead = len("<|im_start|>user\n".replace("<|im_start|>", "#")) + \
        len("<|im_end|>\n<|im_start|>assistant\n".replace("<|im_end|>", "#").replace("<|im_start|>", "#"))
    rng = np.random.default_rng(seed)
    return "".join(rng.choice(list(LETTERS), size=max(tokens - overhead, 1)))


if __name__ == "__main__":
    print(model_path())
