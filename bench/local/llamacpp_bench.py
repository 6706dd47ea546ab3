"""llama.cpp through travik (`complete` and `stream`) against a bare C++ loop over llama.cpp's API and against
llama-cpp-python built from the same pinned source distribution, on one random-weight llama GGUF of realistic shape
(about 0.5 B parameters, Q4_K_M; see bench_llama_model.py). Printed side by side in one run, not asserted: time to
first token, tokens per second after it, and the whole call, at several prompt lengths; then the CPU each streamed
chunk costs on the Python callback's thread, and the peak memory of concurrent generations.

Fairness: every side uses the same explicit thread count (travik's engine runs llama.cpp's default of 4 threads per
generation, so the others are given 4 too), the whole run is pinned to the same cores (this process's affinity,
inherited by the bare loop and the peer), each side has a warm-up run, and the sides take turns in a rotating order
within every repeat so that the machine's load falls on all of them alike. The model never samples an end token,
so every side generates exactly the requested tokens; the warm-up checks it.

    nice make build JOBS=2 && nice cmake --build build/dev --target llamacpp_bare_loop
    TRAVIK_BENCH_PEER_PYTHON=/path/to/benchenv/bin/python \\
    PYTHONPATH=build/dev/python python3 bench/local/llamacpp_bench.py [--cpus 4-7] [--repeats 5]

The peer's environment: `pip install` of the sdist that scripts/install-deps caches (its SHA-256 checked there),
CPU only, with CMAKE_ARGS="-DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DGGML_BLAS=OFF"; without it that column is skipped.
"""
import argparse
import asyncio
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import threading
import time

CHECKOUT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import bench_llama_model  # noqa: E402
from travik import ChatMessage, CompletionOptions, LlamaCppOptions, LlamaCppProvider  # noqa: E402

BARE = CHECKOUT / "build" / "dev" / "llamacpp_bare_loop"
PEER = pathlib.Path(__file__).resolve().parent / "llamacpp_peer.py"
CONTEXT = bench_llama_model.SHAPE["context"]
THREADS = 4  # llama.cpp's default per context, which travik's engine keeps


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


class Timing:
    def __init__(self, first, total, completion):
        self.first, self.total, self.completion = first, total, completion

    @property
    def rate(self):
        # tokens after the first, over the time after the first
        return (self.completion - 1) / max(self.total - self.first, 1e-9)


class Travik:
    def __init__(self, model, generated):
        self.provider = LlamaCppProvider(options=LlamaCppOptions(model_path=str(model), context_length=CONTEXT))
        self.options = CompletionOptions(max_tokens=generated)
        self.callback_cpu = []  # CPU per chunk on the callback's thread, one figure per streamed run

    async def load(self):
        await self.provider.load()

    async def complete(self, text):
        started = time.perf_counter()
        response = await self.provider.complete([ChatMessage.user(text)], self.options)
        total = time.perf_counter() - started
        # A whole answer has no first-token time: only the whole call compares.
        return Timing(float("nan"), total, response.usage.completion_tokens)

    async def stream(self, text):
        marks = []

        def on_chunk(chunk):
            marks.append((time.perf_counter(), time.thread_time(), threading.get_ident()))

        started = time.perf_counter()
        await self.provider.stream([ChatMessage.user(text)], on_chunk, self.options)
        total = time.perf_counter() - started
        # The callback may move between worker threads: count only the gaps spent on one thread.
        gaps = [b[1] - a[1] for a, b in zip(marks, marks[1:]) if a[2] == b[2]]
        if gaps:
            self.callback_cpu.append(statistics.median(gaps))
        return Timing(marks[0][0] - started, total, len(marks) - 1)  # the last chunk carries the finish reason


class Bare:
    def __init__(self, model, generated):
        self.model, self.generated = model, generated

    def run(self, text):
        out = subprocess.run([str(BARE), str(self.model), str(CONTEXT), str(self.generated), str(THREADS), text],
                             capture_output=True, text=True, check=True).stdout.split()
        return Timing(float(out[2]), float(out[3]), int(out[1]))


class Peer:
    def __init__(self, python, model, generated):
        self.generated = generated
        self.process = subprocess.Popen([python, str(PEER), str(model), str(CONTEXT), str(THREADS)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if not ready:
            raise RuntimeError("llama-cpp-python peer did not start")

    def ask(self, text, stream=True):
        self.process.stdin.write(json.dumps({"text": text, "max_tokens": self.generated, "stream": stream}) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def run(self, text):
        reply = self.ask(text)
        return Timing(reply["first"], reply["total"], self.generated)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


async def speed(args, model):
    travik = Travik(model, args.generated)
    await travik.load()
    bare = Bare(model, args.generated)
    peer = Peer(args.peer_python, model, args.generated) if args.peer_python else None
    sides = {"travik complete": travik.complete, "travik stream": travik.stream}
    sides["bare loop"] = lambda text: asyncio.to_thread(bare.run, text)
    if peer:
        sides["llama-cpp-python"] = lambda text: asyncio.to_thread(peer.run, text)

    # Warm-up, and the check that every side generates exactly the requested tokens.
    warm = bench_llama_model.prompt_text(32, seed=0)
    for name, side in sides.items():
        timing = await side(warm)
        if timing.completion != args.generated:
            raise RuntimeError(f"{name} generated {timing.completion} tokens, not {args.generated}")
    if peer and (n := peer.ask(warm, stream=False)["completion"]) != args.generated:
        raise RuntimeError(f"llama-cpp-python generated {n} tokens, not {args.generated}")

    names = list(sides)
    results = {}
    print(f"{'prompt':>6}  {'side':<17}{'first token ms':>15}{'tok/s':>9}{'whole ms':>10}")
    for size in args.prompts:
        runs = {name: [] for name in names}
        for repeat in range(args.repeats):
            text = bench_llama_model.prompt_text(size, seed=1000 * size + repeat + 1)
            order = names[repeat % len(names):] + names[:repeat % len(names)]
            for name in order:
                runs[name].append(await sides[name](text))
        results[size] = {name: (median(t.first for t in r), median(t.rate for t in r), median(t.total for t in r))
                         for name, r in runs.items()}
        for name, (first, rate, total) in results[size].items():
            print(f"{size:>6}  {name:<17}{first * 1e3:>15.1f}{rate:>9.1f}{total * 1e3:>10.1f}")
    if peer:
        peer.close()
    await travik.provider.unload()

    print("\nratios (travik / other): first token time, tokens per second, whole call time; lower time and higher "
          "rate favour travik")
    for size, row in results.items():
        for ours in ("travik complete", "travik stream"):
            for other in [n for n in ("bare loop", "llama-cpp-python") if n in row]:
                a, b = row[ours], row[other]
                print(f"{size:>6}  {ours:<16} / {other:<17} first x{ratio(a[0], b[0]):.3f}  "
                      f"tok/s x{ratio(a[1], b[1]):.3f}  whole x{ratio(a[2], b[2]):.3f}")
    if travik.callback_cpu:
        print(f"\nstreaming into a Python callback: {median(travik.callback_cpu) * 1e6:.1f} us CPU per chunk on the "
              f"callback's thread (median of {len(travik.callback_cpu)} streamed runs)")


async def memory_child(model, providers, generations, generated):
    made = [LlamaCppProvider(options=LlamaCppOptions(model_path=str(model), context_length=CONTEXT))
            for _ in range(providers)]
    for provider in made:
        await provider.load()
    text = bench_llama_model.prompt_text(32, seed=7)
    options = CompletionOptions(max_tokens=generated)
    await asyncio.gather(*(p.complete([ChatMessage.user(text)], options) for p in made for _ in range(generations)))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)


def memory(args, model):
    print("\npeak memory (RSS of a process that loads, then runs its generations at once):")
    base = None
    # One engine per process: a second provider's load fails, so concurrency means generations on one provider.
    for providers, generations in ((1, 1), (1, 2), (1, 4)):
        out = subprocess.run([sys.executable, __file__, "--memory-child", f"{providers},{generations}",
                              "--generated", "8"], capture_output=True, text=True, check=True).stdout
        peak = int(out.split()[-1]) / 2**20
        base = base or peak
        concurrent = providers * generations
        extra = (peak - base) / (concurrent - 1) if concurrent > 1 else float("nan")
        print(f"  {providers} provider(s) x {generations} generation(s): {peak:8.1f} MiB"
              + (f"  (+{extra:.1f} MiB per extra generation)" if concurrent > 1 else ""))


def main():
    parser = argparse.ArgumentParser()
    available = sorted(os.sched_getaffinity(0))
    parser.add_argument("--cpus", default=f"{available[-THREADS]}-{available[-1]}" if len(available) >= THREADS
                        else ",".join(map(str, available)))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--prompts", type=lambda s: [int(x) for x in s.split(",")], default=[32, 512, 2048])
    parser.add_argument("--generated", type=int, default=128)
    parser.add_argument("--peer-python", default=os.environ.get("TRAVIK_BENCH_PEER_PYTHON"))
    parser.add_argument("--memory-only", action="store_true")
    parser.add_argument("--memory-child")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    model = bench_llama_model.model_path()
    if args.memory_child:
        providers, generations = map(int, args.memory_child.split(","))
        asyncio.run(memory_child(model, providers, generations, args.generated))
        return
    os.sched_setaffinity(0, parse_cpus(args.cpus))
    print(f"model: {model.name} ({bench_llama_model.parameter_count() / 1e9:.2f} B parameters), context {CONTEXT}, "
          f"{args.generated} generated tokens, {THREADS} threads on cpus {args.cpus}, median of {args.repeats}"
          f"{'' if args.peer_python else '; llama-cpp-python skipped (TRAVIK_BENCH_PEER_PYTHON unset)'}")
    if not args.memory_only:
        asyncio.run(speed(args, model))
    memory(args, model)


if __name__ == "__main__":
    main()
