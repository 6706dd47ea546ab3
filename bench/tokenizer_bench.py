"""tokenizer.json encoding throughput, single-threaded: travik's tokenizer library against the `tokenizers`
package on the same files (tiny trained WordPiece, byte-level BPE and Unigram pipelines), side by side.

Run after a build: PYTHONPATH=build/dev/python .venv/bin/python bench/tokenizer_bench.py
Set TRAVIK_REAL_TOKENIZER to a tokenizer.json to add a row for a real file.
"""
import os
import pathlib
import sys
import time

# The trained pipelines are the tokenizer tests' own fixtures.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "tokenizers"))
os.environ.setdefault("RAYON_NUM_THREADS", "1")  # the reference's batch call would otherwise use every core


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    import _travik_testing as native
    import tokenizer_fixtures as fx
    import tokenizers

    texts = [t for t in fx.HARD_TEXTS if t] + fx.CORPUS[:8]
    texts = texts * 20
    rounds = 5
    files = {name: fx.build(name) for name in ["bert", "gpt2", "llama3-split", "unigram", "llama-byte-fallback"]}
    real = os.environ.get("TRAVIK_REAL_TOKENIZER")
    if real:
        with open(real, encoding="utf-8") as f:
            files["real: " + os.path.basename(os.path.dirname(real) or real)] = f.read()
    print(f"{'pipeline':<24} {'texts':>6} {'travik enc/s':>13} {'tokenizers enc/s':>17} {'ratio':>7}")
    for name, text in files.items():
        ours = native.TestTokenizer.from_json(text)
        ref = tokenizers.Tokenizer.from_str(text)
        n = len(texts) * rounds
        t_ours = best_of(lambda: ours.encode_count(texts, rounds))

        def reference():
            for _ in range(rounds):
                for t in texts:
                    ref.encode(t)

        t_ref = best_of(reference)
        print(f"{name:<24} {len(texts):>6} {n / t_ours:>13.0f} {n / t_ref:>17.0f} {t_ref / t_ours:>6.2f}x")


if __name__ == "__main__":
    main()
