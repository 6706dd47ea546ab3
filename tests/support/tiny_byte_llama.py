"""A tiny llama GGUF and its byte-level BPE tokenizer.json, written at test time, for the tensor-library engine.

Ids 0..255 are the 256 byte tokens (GPT-2's byte-to-character table), then the special tokens SPECIALS, then
"he" (the one merge, which the gpt2 tokenizer model requires). The GGUF and tokenizer.json agree id for id.

Modes: "random" (random weights: run-to-run equality only, never a text), "always:<token>" (every block weight
zero and one output row large, so greedy and seeded sampling pick that token every step). The embedding width
is 256 so llama.cpp's K-quants apply (rows must be multiples of 256).
"""
import json

import numpy as np

SPECIALS = ["<|end|>", "<|user|>", "<|assistant|>", "<|system|>"]
EMBED = 256
FFN = 256
HEADS = 4
KV_HEADS = 2
BLOCKS = 1


def byte_chars():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    shifted = 0
    table = []
    for byte in range(256):
        if byte in printable:
            table.append(chr(byte))
        else:
            table.append(chr(256 + shifted))
            shifted += 1
    return table


def vocabulary():
    return byte_chars() + SPECIALS + ["he"]


def tokenizer_json():
    vocab = vocabulary()
    added = [{"id": 256 + i, "content": text, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, text in enumerate(SPECIALS)]
    model_vocab = {text: i for i, text in enumerate(vocab) if text not in SPECIALS}
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": model_vocab,
                  "merges": ["h e"]},
    })


def write_gguf(path, mode="random", context=512, seed=7):
    import gguf

    vocab = vocabulary()
    n_vocab = len(vocab)
    rng = np.random.default_rng(seed)
    writer = gguf.GGUFWriter(str(path), "llama")
    writer.add_context_length(context)
    writer.add_embedding_length(EMBED)
    writer.add_block_count(BLOCKS)
    writer.add_feed_forward_length(FFN)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(KV_HEADS)
    writer.add_rope_dimension_count(EMBED // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("default")
    writer.add_token_list(vocab)
    types = [gguf.TokenType.NORMAL] * 256 + [gguf.TokenType.CONTROL] * len(SPECIALS) + [gguf.TokenType.NORMAL]
    writer.add_token_types(types)
    writer.add_token_merges(["h e"])
    writer.add_bos_token_id(256)
    writer.add_eos_token_id(256)
    writer.add_add_bos_token(False)

    head_dim = EMBED // HEADS
    crafted = mode.startswith("always:")

    def weights(*shape):
        if crafted:
            return np.zeros(shape, dtype=np.float32)
        return rng.normal(0, 0.2, shape).astype(np.float32)

    embedding = (np.abs(rng.normal(0, 0.5, (n_vocab, EMBED))) + 0.5).astype(np.float32) if crafted \
        else weights(n_vocab, EMBED)
    output = weights(n_vocab, EMBED)
    if crafted:
        target = mode.split(":", 1)[1]
        output[vocab.index(target) if target in vocab else ord(target)] = 10.0
    writer.add_tensor("token_embd.weight", embedding)
    writer.add_tensor("output_norm.weight", np.ones(EMBED, dtype=np.float32))
    writer.add_tensor("output.weight", output)
    for block in range(BLOCKS):
        name = f"blk.{block}."
        writer.add_tensor(name + "attn_norm.weight", np.ones(EMBED, dtype=np.float32))
        writer.add_tensor(name + "attn_q.weight", weights(EMBED, EMBED))
        writer.add_tensor(name + "attn_k.weight", weights(KV_HEADS * head_dim, EMBED))
        writer.add_tensor(name + "attn_v.weight", weights(KV_HEADS * head_dim, EMBED))
        writer.add_tensor(name + "attn_output.weight", weights(EMBED, EMBED))
        writer.add_tensor(name + "ffn_norm.weight", np.ones(EMBED, dtype=np.float32))
        writer.add_tensor(name + "ffn_gate.weight", weights(FFN, EMBED))
        writer.add_tensor(name + "ffn_up.weight", weights(FFN, EMBED))
        writer.add_tensor(name + "ffn_down.weight", weights(EMBED, FFN))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path
