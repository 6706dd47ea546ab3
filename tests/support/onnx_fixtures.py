"""Tiny ONNX sentence-embedding models made at test time: a WordPiece tokenizer.json (built with the reference
`tokenizers` package), graphs shaped like the real exports (ids, attention mask and optionally token types in;
[batch, tokens, hidden] or pooled [batch, hidden] out) built with the `onnx` package, serving them under catalogue
repository ids from the loopback mock hub, and reference vectors from the Python `onnxruntime`."""
from __future__ import annotations

import base64
import hashlib
import json

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

COMMIT = "0123456789abcdef0123456789abcdef01234567"

TEXTS = [
    "Hello world!",
    "The quick brown fox jumps over the lazy dog.",
    "Café naïve résumé",
    "a",
    "中文字符 mixed",
    "don't stop, it's fine; we're here and they've gone. " * 3,
]


def _tokenizer_fixtures():
    try:
        import tokenizer_fixtures
    except ImportError:  # it lives beside the tokenizer tests
        import pathlib
        import sys

        sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "python" / "tokenizers"))
        import tokenizer_fixtures
    return tokenizer_fixtures


def tokenizer_json(pad=True, truncate=None, fixed=None) -> str:
    """`fixed`: every encoding padded to that many tokens, as some exported tokenizer files ask."""
    tokenizer_fixtures = _tokenizer_fixtures()

    tok = tokenizer_fixtures.wordpiece()
    if pad:
        tok.enable_padding(pad_id=tok.token_to_id("[PAD]"), pad_token="[PAD]", length=fixed)
    if truncate:
        tok.enable_truncation(truncate)
    return tok.to_str()


def graph_bytes(dim=384, inputs=3, rank=3, vocab=300, seed=7, hidden=None) -> bytes:
    """Per-token hidden state tanh(E[id] + T[type] + 0.5 * mask): a pad token's state differs from a real token's,
    so counting pads would change a mean-pooled vector."""
    model = graph_model(dim=dim, inputs=inputs, rank=rank, vocab=vocab, seed=seed, hidden=hidden)
    return model.SerializeToString()


def graph_model(dim=384, inputs=3, rank=3, vocab=300, seed=7, hidden=None) -> onnx.ModelProto:
    width = hidden or dim
    rng = np.random.default_rng(seed)
    emb = numpy_helper.from_array(rng.standard_normal((vocab, width)).astype(np.float32), "embeddings")
    half = numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half")
    axes = numpy_helper.from_array(np.array([-1], dtype=np.int64), "axes")
    graph_inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"]),
    ]
    initializers = [emb, half, axes]
    nodes = [helper.make_node("Gather", ["embeddings", "input_ids"], ["tok"])]
    summed = "tok"
    if inputs >= 3:
        graph_inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
        initializers.append(
            numpy_helper.from_array(rng.standard_normal((2, width)).astype(np.float32), "type_embeddings")
        )
        nodes += [
            helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["typ"]),
            helper.make_node("Add", ["tok", "typ"], ["tok_typ"]),
        ]
        summed = "tok_typ"
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axes"], ["masku"]),
        helper.make_node("Mul", ["masku", "half"], ["maskh"]),
        helper.make_node("Add", [summed, "maskh"], ["pre"]),
    ]
    if rank == 3:
        nodes.append(helper.make_node("Tanh", ["pre"], ["last_hidden_state"]))
        out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", width])
    else:
        # Pooled inside the graph (the first token's state), so padding cannot change it.
        nodes += [
            helper.make_node("Tanh", ["pre"], ["hidden"]),
            helper.make_node("Gather", ["hidden", "first"], ["sentence_embedding"], axis=1),
        ]
        initializers.append(numpy_helper.from_array(np.array(0, dtype=np.int64), "first"))
        out = helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", width])
    graph = helper.make_graph(nodes, "tiny_embedder", graph_inputs, [out], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    return model


def length_probe_graph() -> bytes:
    """Ids, mask and token types in; [batch, 2] out, each row (tokens per row the graph was given, 1): what a
    run's padding costs, read from its vectors (after normalisation, row[0] / row[1])."""
    zero = numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")
    one = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    graph_inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
                    for name in ("input_ids", "attention_mask", "token_type_ids")]
    nodes = [
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["maskf", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "one"], ["ones"]),
        helper.make_node("ReduceSum", ["ones", "axes"], ["positions"], keepdims=1),
        helper.make_node("ReduceMax", ["ones", "axes"], ["unit"], keepdims=1),
        helper.make_node("Concat", ["positions", "unit"], ["sentence_embedding"], axis=1),
    ]
    out = helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", 2])
    graph = helper.make_graph(nodes, "length_probe", graph_inputs, [out], [zero, one, axes])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    return model.SerializeToString()


def serve(hub, repo_id: str, files: dict[str, bytes], wrong_hash=()) -> None:
    """Routes for each file of the repository at revision main, with its SHA-256 as the entity tag (another
    content's for the files named in `wrong_hash`)."""
    for name, content in files.items():
        etag = hashlib.sha256(content + (b"x" if name in wrong_hash else b"")).hexdigest()
        hub.add_route(
            f"/{repo_id}/resolve/main/{name}",
            method="GET",
            ranges=True,
            body_b64=base64.b64encode(content).decode(),
            headers=[["x-repo-commit", COMMIT], ["etag", f'"{etag}"']],
        )


def reference_vectors(model_bytes: bytes, tok_json: str, texts, cls_pooling: bool) -> list[np.ndarray]:
    """Each text alone (no padding) through the Python onnxruntime, pooled with numpy and L2-normalised."""
    import onnxruntime
    import tokenizers

    session = onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
    tok = tokenizers.Tokenizer.from_str(tok_json)
    tok.no_padding()
    names = [i.name for i in session.get_inputs()]
    out = []
    for text in texts:
        enc = tok.encode(text)
        feeds = {
            "input_ids": np.array([enc.ids], dtype=np.int64),
            "attention_mask": np.array([enc.attention_mask], dtype=np.int64),
            "token_type_ids": np.array([enc.type_ids], dtype=np.int64),
        }
        hidden = session.run(None, {n: feeds[n] for n in names})[0][0]
        if hidden.ndim == 1:
            vec = hidden
        elif cls_pooling:
            vec = hidden[0]
        else:
            mask = np.array(enc.attention_mask, dtype=np.float32)[:, None]
            vec = (hidden * mask).sum(0) / max(mask.sum(), 1e-12)
        out.append(vec / max(np.linalg.norm(vec), 1e-12))
    return out


def assert_close(got, want) -> None:
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g = np.asarray(g, dtype=np.float64)
        assert g.shape == w.shape
        assert np.max(np.abs(g - w)) <= 1e-4
        assert float(np.dot(g, w) / (np.linalg.norm(g) * np.linalg.norm(w))) >= 0.9999


def with_external_data(model: onnx.ModelProto, location: str) -> tuple[bytes, bytes]:
    """The graph file and the external data file that holds its initializers, at `location`."""
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.onnx")
        copy = onnx.ModelProto()
        copy.CopyFrom(model)  # saving moves the tensors out of the model it is given
        onnx.save_model(copy, path, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=os.path.basename(location), size_threshold=1024)
        data = open(os.path.join(tmp, os.path.basename(location)), "rb").read()
        m = onnx.load_model(path, load_external_data=False)
    for tensor in m.graph.initializer:
        for entry in tensor.external_data:
            if entry.key == "location":
                entry.value = location
    return m.SerializeToString(), data




def minilm_shaped_graph(vocab=300, hidden=384, layers=6, heads=12, ffn=1536, max_pos=512, seed=3) -> bytes:
    """A BERT encoder of all-MiniLM-L6-v2's shape (6 layers, 384 wide, 12 heads, erf GELU, post-LayerNorm) with
    random weights: the same work per token as the real model, for speed comparisons."""
    rng = np.random.default_rng(seed)
    inits, nodes = [], []

    def weight(name, *shape, scale=0.05):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def layer_norm(x, prefix):
        g = const(prefix + "_g", np.ones(hidden, dtype=np.float32))
        b = const(prefix + "_b", np.zeros(hidden, dtype=np.float32))
        return node("LayerNormalization", [x, g, b], prefix + "_out", axis=-1, epsilon=1e-12)

    def dense(x, prefix, n_in, n_out):
        y = node("MatMul", [x, weight(prefix + "_w", n_in, n_out)], prefix + "_mm")
        return node("Add", [y, weight(prefix + "_bias", n_out, scale=0.01)], prefix + "_out")

    head = hidden // heads
    # Positions 0..L-1 from the ids' shape.
    shape = node("Shape", ["input_ids"], "ids_shape")
    length = node("Gather", [shape, const("one_idx", np.array(1, dtype=np.int64))], "seq_len")
    positions = node("Range", [const("zero", np.array(0, dtype=np.int64)), length,
                               const("one", np.array(1, dtype=np.int64))], "positions")
    x = node("Gather", [weight("word_emb", vocab, hidden), "input_ids"], "word")
    x = node("Add", [x, node("Gather", [weight("pos_emb", max_pos, hidden), positions], "pos")], "word_pos")
    x = node("Add", [x, node("Gather", [weight("type_emb", 2, hidden), "token_type_ids"], "typ")], "emb")
    x = layer_norm(x, "emb_ln")
    # Additive mask [B, 1, 1, L]: 0 for tokens, -10000 for pads.
    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    masku = node("Unsqueeze", [maskf, const("axes12", np.array([1, 2], dtype=np.int64))], "masku")
    inv = node("Sub", [const("onef", np.array(1.0, dtype=np.float32)), masku], "mask_inv")
    bias = node("Mul", [inv, const("neg", np.array(-10000.0, dtype=np.float32))], "mask_bias")
    split_shape = const("split_shape", np.array([0, 0, heads, head], dtype=np.int64))
    merge_shape = const("merge_shape", np.array([0, 0, hidden], dtype=np.int64))
    scale = const("scale", np.array(1.0 / np.sqrt(head), dtype=np.float32))
    for i in range(layers):
        p = f"l{i}"

        def heads_of(name):
            y = dense(x, f"{p}_{name}", hidden, hidden)
            y = node("Reshape", [y, split_shape], f"{p}_{name}_r")
            return node("Transpose", [y], f"{p}_{name}_t", perm=[0, 2, 1, 3])

        q, k, v = heads_of("q"), heads_of("k"), heads_of("v")
        kt = node("Transpose", [k], f"{p}_kt", perm=[0, 1, 3, 2])
        scores = node("Mul", [node("MatMul", [q, kt], f"{p}_qk"), scale], f"{p}_scaled")
        probs = node("Softmax", [node("Add", [scores, bias], f"{p}_masked")], f"{p}_probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], f"{p}_ctx")], f"{p}_ctx_t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, merge_shape], f"{p}_ctx_m")
        x = layer_norm(node("Add", [x, dense(ctx, f"{p}_o", hidden, hidden)], f"{p}_res1"), f"{p}_ln1")
        h = dense(x, f"{p}_up", hidden, ffn)
        erf = node("Erf", [node("Div", [h, const(f"{p}_sqrt2", np.array(np.sqrt(2.0), dtype=np.float32))],
                                f"{p}_div")], f"{p}_erf")
        gelu = node("Mul", [node("Mul", [h, node("Add", [erf, "onef"], f"{p}_erf1")], f"{p}_g1"),
                            const(f"{p}_half", np.array(0.5, dtype=np.float32))], f"{p}_gelu")
        x = layer_norm(node("Add", [x, dense(gelu, f"{p}_down", ffn, hidden)], f"{p}_res2"), f"{p}_ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", hidden])
    model = helper.make_model(helper.make_graph(nodes, "minilm_shaped", inputs, [out], inits),
                              opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    return model.SerializeToString()
