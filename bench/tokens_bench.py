"""Exact token counting throughput: travik's native counter against the `tiktoken` package, side by side.

Run after a build: PYTHONPATH=build/dev/python python bench/tokens_bench.py
Both read the rank files in data/tiktoken (tiktoken through a temporary cache directory), so nothing is downloaded.
"""
import hashlib
import os
import pathlib
import shutil
import tempfile
import time

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "tiktoken"
BASE_URL = "https://openaipublic.blob.core.windows.net/encodings/"


def prepare_offline_cache():
    cache = pathlib.Path(tempfile.mkdtemp(prefix="tiktoken-bench-"))
    for rank_file in ["cl100k_base", "o200k_base"]:
        url = f"{BASE_URL}{rank_file}.tiktoken"
        shutil.copy(DATA / f"{rank_file}.tiktoken", cache / hashlib.sha1(url.encode()).hexdigest())
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    os.environ["TRAVIK_TIKTOKEN_DIR"] = str(DATA)
    return cache


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def main():
    cache = prepare_offline_cache()
    import _travik_testing as native
    import tiktoken

    inputs = {
        "english": "The quick brown fox jumps over the lazy dog. It's a fine day, isn't it? " * 14000,
        "cjk": "日本語のテキストです。中文文本，我们今天去公园散步。한국어 텍스트입니다. " * 20000,
        "code": "def f(x):\n    return {'key': x * 2, \"list\": [1, 2, 3]}  # note\n" * 16000,
        "repeated char (1 MB)": "a" * 1_000_000,
    }
    print(f"{'encoding':<12} {'input':<22} {'MB':>6} {'travik MB/s':>12} {'tiktoken MB/s':>14} {'ratio':>7}")
    for name in ["cl100k_base", "o200k_base"]:
        reference = tiktoken.get_encoding(name)
        native.tokens_count(name, "warm up")
        for label, text in inputs.items():
            size = len(text.encode()) / 1e6
            ours, ours_s = best_of(lambda: native.tokens_count(name, text))
            # One long piece is slow to merge for both: time it once there.
            theirs, theirs_s = best_of(lambda: len(reference.encode(text, allowed_special="all")),
                                       repeats=1 if "repeated" in label else 3)
            assert ours == theirs, (name, label, ours, theirs)
            print(f"{name:<12} {label:<22} {size:>6.2f} {size / ours_s:>12.1f} {size / theirs_s:>14.1f} "
                  f"{theirs_s / ours_s:>6.2f}x")
    shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
