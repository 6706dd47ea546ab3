"""Exact token counting: travik's native counter against the `tiktoken` package, side by side, in CPU time.

Run after a build: PYTHONPATH=build/dev/python python bench/tokens_bench.py [--sizes 1K,16K,1M,16M] [--baseline DIR]
Both read the rank files in data/tiktoken (tiktoken through a temporary cache directory), so nothing is downloaded.
--baseline DIR also times the counter of the build whose modules are in DIR (in a second process) for a
before/after column. Texts are generated from a fixed seed: prose from a word list, CJK from a few hundred
characters, code from line templates, and one character repeated.

Sizes under a megabyte are timed over several distinct texts of that size (256 KB in all), each counted once per
round: one short text counted over and over is learned by the processor's branch predictor and runs 25-45 % faster
than any text it has not seen, which no caller counting new messages gets. --same-text times one text per size.
"""
import argparse
import hashlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "tiktoken"
BASE_URL = "https://openaipublic.blob.core.windows.net/encodings/"
ENCODINGS = ["cl100k_base", "o200k_base"]

WORDS = ("the of and to in is was that for on with as by at from his her it an were which are this be or has had "
         "not but their they one all new more also been other time first after two would who years into its only "
         "over many some such these most may than him then between city during about under world through when "
         "state can where against being known three could both since school while government later well early "
         "people made united national season music university team film house number called part century "
         "including history before general public north south because series area several system american "
         "following around four each however second development river named among family within group within "
         "quick brown fox jumps lazy dog fine day isn't it's we're you'll they've Zürich naïve café résumé 1999 "
         "2024 3.14 42").split()
CJK = ("日本語のテキストです中文文本我们今天去公园散步한국어텍스트입니다東京都大阪京都北海道沖縄学校先生学生会社"
       "電話番号時間天気新聞映画音楽料理旅行経済政治社会文化歴史科学技術情報世界国家人民政府发展经济建设改革开放"
       "问题工作生活学习研究系统管理服务市场企业产品质量环境保护안녕하세요감사합니다사랑해요학교선생님친구가족")
CJK_PUNCT = ["。", "、", "，", "！", "？", " ", "「", "」", "\n"]
CODE_LINES = [
    "def {a}({b}, {c}=None):\n", "    return {{'{a}': {b} * {n}, \"{c}\": [{n}, {m}, {n}]}}  # {a}\n",
    "    if {b} is not None and {c} > {n}:\n", "        {a}_{b} = self.{c}({b}, key=lambda x: x[{n}])\n",
    "for {b} in range({n}):\n", "    print(f\"{{{b}}}: {{{c}!r}}\")\n", "class {A}({B}):\n",
    "    \"\"\"{A} of {b}.\"\"\"\n", "{a} = {{{n}: '{b}', {m}: '{c}'}}\n", "\n",
]
IDENTS = ["value", "items", "count", "result", "node", "parent", "config", "buffer", "index", "total", "key"]


def make_text(kind, size, seed=7):
    """About `size` bytes of UTF-8 text of one kind, cut on a character boundary."""
    rng = random.Random(seed)
    parts, length = [], 0
    while length < size:
        if kind == "prose":
            words = [rng.choice(WORDS) for _ in range(rng.randrange(5, 18))]
            words[0] = words[0].capitalize()
            part = " ".join(words) + rng.choice([". ", ", ", "? ", "! ", ".\n\n", "; "])
        elif kind == "cjk":
            part = "".join(rng.choice(CJK) for _ in range(rng.randrange(2, 12))) + rng.choice(CJK_PUNCT)
        elif kind == "code":
            ident = lambda: rng.choice(IDENTS) + ("_" + rng.choice(IDENTS) if rng.random() < 0.3 else "")
            part = rng.choice(CODE_LINES).format(a=ident(), b=ident(), c=ident(), A=ident().title().replace("_", ""),
                                                 B=ident().title().replace("_", ""), n=rng.randrange(100),
                                                 m=rng.randrange(10000))
        else:
            part = "a" * 4096
        parts.append(part)
        length += len(part.encode())
    return "".join(parts).encode()[:size].decode(errors="ignore")


def make_texts(kind, size, same_text=False):
    """The texts one timing of this size counts: one, or distinct ones of 256 KB in all below a megabyte."""
    count = 1 if same_text else max(1, (256 * 1024) // size)
    return [make_text(kind, size, seed=7 + k) for k in range(count)]


def parse_size(text):
    units = {"K": 1024, "M": 1024 * 1024}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def label_of(size):
    return f"{size // (1024 * 1024)} MB" if size >= 1024 * 1024 else f"{size // 1024} KB"


def cpu_time(fn, budget):
    """Best CPU seconds per call over several samples, and fn's result. Short calls are repeated within a sample
    (to at least 20 ms) so that the machine's other load and timer resolution weigh little."""
    start = time.process_time()
    result = fn()
    first = time.process_time() - start
    inner = max(1, int(0.02 / max(first, 1e-6)))
    best, spent = first, first
    for _ in range(7):
        start = time.process_time()
        for _ in range(inner):
            fn()
        elapsed = time.process_time() - start
        best, spent = min(best, elapsed / inner), spent + elapsed
        if spent > budget:
            break
    return result, best


def paired_cpu_times(fn_a, fn_b, budget):
    """cpu_time for two functions with their samples taken in turn, so both meet the same load on a busy
    machine; the results and best seconds per call of each."""
    results, calls, best = [None, None], [1, 1], [float("inf"), float("inf")]
    fns = [fn_a, fn_b]
    for k in range(2):
        results[k] = fns[k]()  # warm: first-use setup is not what is measured
        start = time.process_time()
        fns[k]()
        best[k] = time.process_time() - start
        calls[k] = max(1, int(0.02 / max(best[k], 1e-6)))
    spent = sum(best)
    for _ in range(9):
        for k in range(2):
            start = time.process_time()
            for _ in range(calls[k]):
                fns[k]()
            elapsed = time.process_time() - start
            best[k], spent = min(best[k], elapsed / calls[k]), spent + elapsed
        if spent > budget:
            break
    return results[0], best[0], results[1], best[1]


def prepare_offline_cache():
    cache = pathlib.Path(tempfile.mkdtemp(prefix="tiktoken-bench-"))
    for rank_file in ENCODINGS:
        url = f"{BASE_URL}{rank_file}.tiktoken"
        shutil.copy(DATA / f"{rank_file}.tiktoken", cache / hashlib.sha1(url.encode()).hexdigest())
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    os.environ["TRAVIK_TIKTOKEN_DIR"] = str(DATA)
    return cache


def travik_times(sizes, kinds, same_text=False):
    """{"encoding/kind/size": (count, seconds)} for this process's counter."""
    import _travik_testing as native

    out = {}
    for name in ENCODINGS:
        native.tokens_count(name, "warm up")
        for kind in kinds:
            for size in sizes:
                texts = make_texts(kind, size, same_text)
                out[f"{name}/{kind}/{size}"] = cpu_time(lambda: sum(native.tokens_count(name, t) for t in texts), 1.0)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1K,16K,1M,16M")
    parser.add_argument("--kinds", default="prose,cjk,code,repeated")
    parser.add_argument("--baseline", help="folder holding another build's modules, for a before/after column")
    parser.add_argument("--same-text", action="store_true", help="time one text per size, counted over and over")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the baseline's own run
    args = parser.parse_args()
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    os.environ["TRAVIK_TIKTOKEN_DIR"] = str(DATA)

    if args.json:
        print(json.dumps(travik_times(sizes, kinds, args.same_text)))
        return
    before = None
    if args.baseline:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.baseline, os.environ.get("PYTHONPATH", "")]))
        run = subprocess.run([sys.executable, __file__, "--sizes", args.sizes, "--kinds", args.kinds, "--json"]
                             + (["--same-text"] if args.same_text else []),
                             env=env, check=True, capture_output=True, text=True)
        before = json.loads(run.stdout.strip().splitlines()[-1])

    cache = prepare_offline_cache()
    import tiktoken

    import _travik_testing as native
    print(f"{'encoding':<12} {'input':<9} {'size':>6} {'travik ns/ch':>13} {'tiktoken ns/ch':>15} {'tiktoken/travik':>16}"
          + f" {'ns/ch ÷ first':>14}" + (f" {'before ns/ch':>13} {'before/after':>13}" if before else ""))
    for name in ENCODINGS:
        reference = tiktoken.get_encoding(name)
        for kind in kinds:
            first = None
            for size in sizes:
                texts = make_texts(kind, size, args.same_text)
                native.tokens_count(name, "warm up")
                count, seconds, theirs, theirs_s = paired_cpu_times(
                    lambda: sum(native.tokens_count(name, t) for t in texts),
                    lambda: sum(len(reference.encode(t, allowed_special="all")) for t in texts), 2.0)
                assert count == theirs, (name, kind, size, count, theirs)
                per_char = 1e9 / sum(len(t) for t in texts)
                line = (f"{name:<12} {kind:<9} {label_of(size):>6} {seconds * per_char:>13.1f} "
                        f"{theirs_s * per_char:>15.1f} {theirs_s / seconds:>15.2f}x")
                first = first or seconds * per_char
                line += f" {seconds * per_char / first:>13.2f}x"  # flat: within 1.2x of the first size
                if before:
                    before_count, before_s = before[f"{name}/{kind}/{size}"]
                    assert before_count == count, (name, kind, size, before_count, count)
                    line += f" {before_s * per_char:>13.1f} {before_s / seconds:>12.2f}x"
                print(line, flush=True)
    shutil.rmtree(cache, ignore_errors=True)


if __name__ == "__main__":
    main()
