"""BERT sentence embeddings on Eigen (travik's CandleEmbedModel) against ONNX Runtime running the same
MiniLM-shaped model (6 layers, hidden 384, 12 heads, intermediate 1536), texts of about 30 tokens, side by side.
The ONNX Runtime side is the pipeline a user would write: `tokenizers` + `onnxruntime` + numpy mean pooling.

Run after a build: PYTHONPATH=build/dev/python:tests/support python bench/bert_embed_bench.py
"""
import asyncio
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

SHAPE = dict(hidden=384, layers=6, heads=12, intermediate=1536, positions=512)
TEXT = "the quick brown fox jumps over the lazy dog and it runs quickly over the long text embedding vector " \
       "is it a tokyo cafe"


def onnx_graph(files):
    """The encoder as an ONNX graph over the same weights: inputs ids, mask, type ids [B, L]; output hidden."""
    import json

    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    from bert_models import read_safetensors

    config = json.loads(files["config.json"])
    weights = {k: v.astype(np.float32) for k, v in read_safetensors(files["model.safetensors"]).items()
               if v.dtype.kind == "f"}
    d, heads = config["hidden_size"], config["num_attention_heads"]
    inits, nodes = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    for name, value in weights.items():
        const(name, value.T.copy() if name.endswith(".weight") and value.ndim == 2 and "embeddings" not in name
              else value)
    n = iter(range(10_000))

    def node(op, inputs, **attrs):
        out = f"t{next(n)}"
        nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def layer_norm(x, base):
        return node("LayerNormalization", [x, base + ".weight", base + ".bias"], axis=-1,
                    epsilon=config["layer_norm_eps"])

    def dense(x, base):
        return node("Add", [node("MatMul", [x, base + ".weight"]), base + ".bias"])

    shape_bld = node("Shape", ["input_ids"])
    length = node("Gather", [shape_bld, const("one", np.array(1, dtype=np.int64))], axis=0)
    positions = node("Range", [const("zero", np.array(0, dtype=np.int64)), length,
                               const("step", np.array(1, dtype=np.int64))])
    x = node("Add", [node("Gather", ["embeddings.word_embeddings.weight", "input_ids"]),
                     node("Gather", ["embeddings.position_embeddings.weight", positions])])
    x = node("Add", [x, node("Gather", ["embeddings.token_type_embeddings.weight", "token_type_ids"])])
    x = layer_norm(x, "embeddings.LayerNorm")
    mask = node("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    additive = node("Mul", [node("Sub", [const("onef", np.array(1.0, dtype=np.float32)), mask]),
                            const("neg", np.array(-1e9, dtype=np.float32))])
    additive = node("Unsqueeze", [additive, const("axes12", np.array([1, 2], dtype=np.int64))])
    split = const("split_shape", np.array([0, 0, heads, d // heads], dtype=np.int64))
    merge = const("merge_shape", np.array([0, 0, d], dtype=np.int64))
    scale = const("scale", np.array(1 / np.sqrt(d // heads), dtype=np.float32))
    for i in range(config["num_hidden_layers"]):
        base = f"encoder.layer.{i}."
        q, k, v = (node("Transpose", [node("Reshape", [dense(x, base + "attention.self." + p), split])],
                        perm=[0, 2, 1, 3]) for p in ("query", "key", "value"))
        kt = node("Transpose", [k], perm=[0, 1, 3, 2])
        scores = node("Add", [node("Mul", [node("MatMul", [q, kt]), scale]), additive])
        context = node("MatMul", [node("Softmax", [scores], axis=-1), v])
        context = node("Reshape", [node("Transpose", [context], perm=[0, 2, 1, 3]), merge])
        attended = layer_norm(node("Add", [dense(context, base + "attention.output.dense"), x]),
                              base + "attention.output.LayerNorm")
        h = dense(attended, base + "intermediate.dense")
        gelu = node("Mul", [node("Mul", [h, const(f"half{i}", np.array(0.5, dtype=np.float32))]),
                            node("Add", [const(f"onei{i}", np.array(1.0, dtype=np.float32)),
                                         node("Erf", [node("Mul", [h, const(f"rs2{i}", np.array(
                                             1 / np.sqrt(2), dtype=np.float32))])])])])
        x = layer_norm(node("Add", [dense(gelu, base + "output.dense"), attended]), base + "output.LayerNorm")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", d])
    graph = helper.make_graph(nodes, "bert", inputs, [output], inits)
    return onnx.helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=9)


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    import numpy as np
    import onnxruntime
    from tokenizers import Tokenizer

    import travik
    from bert_models import make_bert_files

    files = make_bert_files(**SHAPE)
    with tempfile.TemporaryDirectory() as scratch:
        repo = pathlib.Path(scratch) / "cache" / "bench" / "minilm-shaped"
        repo.mkdir(parents=True)
        for name, content in files.items():
            (repo / name).write_bytes(content)
        model = travik.CandleEmbedModel(options=travik.CandleEmbedOptions(
            model_id="bench/minilm-shaped", cache_dir=str(pathlib.Path(scratch) / "cache")))
        session = onnxruntime.InferenceSession(onnx_graph(files).SerializeToString(),
                                               providers=["CPUExecutionProvider"])
        tokenizer = Tokenizer.from_str(files["tokenizer.json"].decode())
        tokenizer.enable_padding(pad_id=0)
        print(f"tokens per text: {len(tokenizer.encode(TEXT).ids)}; both sides use every core ({os.cpu_count()})")

        def ort_embed(texts):
            encs = tokenizer.encode_batch(texts)
            ids = np.array([e.ids for e in encs], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encs], dtype=np.int64)
            types = np.array([e.type_ids for e in encs], dtype=np.int64)
            hidden = session.run(None, {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0]
            m = mask[..., None].astype(np.float32)
            pooled = (hidden * m).sum(1) / np.maximum(m.sum(1), 1e-9)
            return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)

        async def ours(texts):
            return (await model.embed(texts)).embeddings

        check = [TEXT, "hello world"]
        diff = np.abs(np.asarray(asyncio.run(ours(check))) - ort_embed(check)).max()
        print(f"largest difference between the two: {diff:.2e}")
        print(f"{'texts':>6} {'travik texts/s':>15} {'onnxruntime texts/s':>20} {'ratio':>7}")
        for count in (1, 32, 256):
            texts = [f"{TEXT} {i}" for i in range(count)]
            t_ours = best_of(lambda: asyncio.run(ours(texts)))
            t_ort = best_of(lambda: ort_embed(texts))
            print(f"{count:>6} {count / t_ours:>15.1f} {count / t_ort:>20.1f} {t_ort / t_ours:>6.2f}x")


if __name__ == "__main__":
    main()
