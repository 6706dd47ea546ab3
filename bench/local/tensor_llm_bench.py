"""The tensor-library engine (CandleLlmProvider: own tokenizer, prompt and sampler, llama.cpp's forward passes)
against the llama.cpp engine (LlamaCppProvider) on the same GGUF file, both in this one process, side by side:
load time, time to first token and generated tokens per second at two prompt lengths. Ratios are printed, not
asserted. The bare C++ loop over llama.cpp's API joins the table when it is built.

The model is the tiny test llama (256 wide, one block) whose weights always say "a", quantised to Q4_K_M with
llama.cpp's quantizer when the test extension is built, else left in F32: a fixed token count, not a realistic
shape, so the figures weigh each engine's own per-token work more than the matrix products.

    cmake --build build/dev --target llamacpp_bare_loop   # optional
    PYTHONPATH=build/dev/python python3 bench/local/tensor_llm_bench.py
"""
import asyncio
import base64
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

CHECKOUT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))

import tiny_byte_llama  # noqa: E402
from mock_http import MockHttpServer  # noqa: E402
from travik import (CandleLlmOptions, CandleLlmProvider, ChatMessage, CompletionOptions,  # noqa: E402
                    LlamaCppOptions, LlamaCppProvider)

BARE = CHECKOUT / "build" / "dev" / "llamacpp_bare_loop"
CONTEXT = 4096
GENERATED = 128
RUNS = 3
REPO = "bench/always-a"


def model_file(directory):
    plain = tiny_byte_llama.write_gguf(directory / "a-f32.gguf", "always:a", context=CONTEXT)
    try:
        import _travik_testing as testing
    except ImportError:
        return plain, "F32"
    quantized = directory / "a-q4_k_m.gguf"
    testing.quantize_gguf(str(plain), str(quantized), "Q4_K_M")
    return quantized, "Q4_K_M"


async def timed_stream(provider, text):
    started = time.perf_counter()
    first = []
    count = [0]

    def on_chunk(chunk):
        if chunk["delta"]:
            if not first:
                first.append(time.perf_counter() - started)
            count[0] += 1

    await provider.stream([ChatMessage.user(text)], on_chunk, CompletionOptions(max_tokens=GENERATED))
    total = time.perf_counter() - started
    return first[0], (count[0] - 1) / max(total - first[0], 1e-9)


async def timed_load(make):
    provider = make()
    started = time.perf_counter()
    await provider.load()
    return provider, time.perf_counter() - started


def bare(model, text):
    out = subprocess.run([str(BARE), str(model), str(CONTEXT), str(GENERATED), text], capture_output=True,
                         text=True, check=True).stdout.split()
    completion, first, total = int(out[1]), float(out[2]), float(out[3])
    return first, completion / max(total - first, 1e-9)


def ratio(ours, theirs):
    return f"x{ours / theirs:.2f}" if theirs else "n/a"


async def main():
    with tempfile.TemporaryDirectory() as directory, MockHttpServer() as hub:
        model, kind = model_file(pathlib.Path(directory))
        for name, content in [("tokenizer.json", tiny_byte_llama.tokenizer_json().encode()),
                              ("unsloth.Q4_K_M.gguf", model.read_bytes())]:
            hub.add_route(f"/{REPO}/resolve/main/{name}", method="GET", ranges=True,
                          body_b64=base64.b64encode(content).decode(),
                          headers=[["x-repo-commit", "0" * 40], ["etag", f'"{hashlib.sha256(content).hexdigest()}"']])
        os.environ.update(HF_ENDPOINT=hub.url, HOME=directory)
        print(f"model: tiny llama {kind}, context {CONTEXT}, {GENERATED} generated tokens, median of {RUNS}")

        def tensor():
            return CandleLlmProvider(options=CandleLlmOptions(model_id=REPO, context_length=CONTEXT))

        def llama():
            return LlamaCppProvider(options=LlamaCppOptions(model_path=str(model), context_length=CONTEXT))

        first_tensor, _ = await timed_load(tensor)  # fills the hub cache
        await first_tensor.unload()
        tensor_loads, llama_loads = [], []
        for _ in range(RUNS):
            provider, seconds = await timed_load(tensor)
            tensor_loads.append(seconds)
            await provider.unload()
            provider, seconds = await timed_load(llama)
            llama_loads.append(seconds)
            await provider.unload()
        load_ours, load_llama = statistics.median(tensor_loads), statistics.median(llama_loads)
        print(f"load (hub cache warm): tensor {load_ours * 1e3:8.1f} ms vs llama.cpp engine "
              f"{load_llama * 1e3:8.1f} ms ({ratio(load_ours, load_llama)})")

        tensor_provider, llama_provider = tensor(), llama()
        await tensor_provider.load()
        await llama_provider.load()
        for words in (24, 400):
            text = " ".join(["word"] * words) + ". Now tell me a long story about a cat."
            ours = [await timed_stream(tensor_provider, text) for _ in range(RUNS)]
            theirs = [await timed_stream(llama_provider, text) for _ in range(RUNS)]
            ttft = [statistics.median(r[0] for r in runs) for runs in (ours, theirs)]
            tps = [statistics.median(r[1] for r in runs) for runs in (ours, theirs)]
            line = (f"prompt of {len(text):5d} bytes: first token {ttft[0] * 1e3:7.1f} ms vs llama.cpp engine "
                    f"{ttft[1] * 1e3:7.1f} ms ({ratio(ttft[0], ttft[1])}); {tps[0]:8.1f} tok/s vs "
                    f"{tps[1]:8.1f} tok/s ({ratio(tps[0], tps[1])})")
            if BARE.is_file():
                loop = [bare(model, text) for _ in range(RUNS)]
                bare_tps = statistics.median(r[1] for r in loop)
                line += f"; bare loop {bare_tps:8.1f} tok/s ({ratio(tps[0], bare_tps)})"
            print(line)
        await tensor_provider.unload()
        await llama_provider.unload()


if __name__ == "__main__":
    asyncio.run(main())
