#!/usr/bin/env python3
"""Runs interpreters that exit while daemon threads still loop calls into the module, and tallies how they end:
exit statuses, deaths by signal, AddressSanitizer reports (kind and our top frames) and any other stderr output.

    scripts/exit-in-flight-probe.py jsonl 20                     # the dev build (PYTHONPATH=build/dev/python)
    scripts/exit-in-flight-probe.py mixed 20 --sanitize build/sanitize

`jsonl`: eight threads in loops of JsonlBackend adds. `mixed`: threads in loops of model calls against the echo
server of tests/support, JsonlBackend adds, RedbCheckpointStore saves and ValkeyBackend adds against a real
redis-server. `blocking`: threads in loops of blocking calls (token counts of long texts, BlockingCompletionModel
calls against the echo server). `steps`: plain workflow steps whose Python code runs longer than the exit waits for
it. With --sanitize the children import the module of that build tree with libasan and libstdc++ preloaded
(ASAN_OPTIONS=detect_leaks=0:handle_abort=1, so an abort is reported with its stack too). Exit status 1 when any
run died, was reported or printed anything.
"""
import argparse
import collections
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

COMMON = """
import asyncio, os, sys, tempfile, threading
import travik
folder = tempfile.mkdtemp()
done = {}  # calls made, per loop

def looping(name, make):
    def run():
        async def calls():
            call = await make()
            for i in range(10 ** 9):
                await call(i)
                done[name] = done.get(name, 0) + 1
        asyncio.run(calls())
    threading.Thread(target=run, daemon=True).start()

def jsonl(n):
    async def make():
        memory = travik.Memory.local(await travik.JsonlBackend.create(os.path.join(folder, f"m{n}.jsonl")))
        return lambda i: memory.add(f"{n}-{i}", "some text")
    return make
"""

JSONL = COMMON + """
for n in range(8):
    looping(f"jsonl{n}", jsonl(n))
names = [f"jsonl{n}" for n in range(8)]
"""

MIXED = COMMON + """
echo_url, redis_url = sys.argv[1], sys.argv[2]

def model(n):
    async def make():
        options = travik.ProviderOptions(api_key="sk-test", base_url=echo_url + "/v1")
        m = travik.CompletionModel.openai(options=options)
        return lambda i: m.complete([travik.ChatMessage.user(f"{n}-{i}")])
    return make

def checkpoints(n):
    async def make():
        store = travik.RedbCheckpointStore(os.path.join(folder, f"cp{n}.db"))
        def save(i):
            return store.save(travik.WorkflowCheckpoint(f"w{n}", run_id=f"{n:016x}{i:016x}",
                                                        timestamp="2024-05-01T10:00:00Z", state={"i": i}))
        return save
    return make

def valkey(n):
    async def make():
        memory = travik.Memory.local(travik.ValkeyBackend(redis_url, prefix=f"exit{os.getpid()}-{n}:"))
        return lambda i: memory.add(f"{n}-{i}", "some text")
    return make

names = []
for n in range(2):
    for kind, make in (("model", model), ("jsonl", jsonl), ("checkpoints", checkpoints), ("valkey", valkey)):
        looping(f"{kind}{n}", make(n))
        names.append(f"{kind}{n}")
"""

# Blocking calls, which let go of the interpreter lock while they run: token counts over long texts, and model calls.
BLOCKING = COMMON + """
echo_url = sys.argv[1]
counter = travik.TiktokenCounter(model="gpt-4o")
options = travik.ProviderOptions(api_key="sk-test", base_url=echo_url + "/v1")
model = travik.BlockingCompletionModel(travik.CompletionModel.openai(options=options))
text = "some words to count, " * 4000

def blocking(name, call):
    def run():
        for i in range(10 ** 9):
            call(i)
            done[name] = done.get(name, 0) + 1
    threading.Thread(target=run, daemon=True).start()

names = []
for n in range(4):
    blocking(f"count{n}", lambda i: counter.count_tokens(text))
    blocking(f"model{n}", lambda i, n=n: model.complete([travik.ChatMessage.user(f"{n}-{i}")]))
    names += [f"count{n}", f"model{n}"]
"""

# Plain workflow steps whose Python code still runs on the library's threads when the exit's wait for them ends.
STEPS = COMMON + """
import time

@travik.step
def busy(ctx, ev):
    done["busy"] = done.get("busy", 0) + 1
    end = time.monotonic() + 3
    while time.monotonic() < end:
        pass
    return travik.StopEvent(result="late")

def runs():
    async def calls():
        while True:
            await (await travik.Workflow("busy", [busy]).run()).result()
    asyncio.run(calls())

for n in range(4):
    threading.Thread(target=runs, daemon=True).start()
names = ["busy"]
"""

# Ends once every loop has made a few calls: the main thread then returns (or exits with a status of its own).
ENDING = """
while not all(done.get(name, 0) >= 10 for name in names):
    threading.Event().wait(0.001)
"""

ASAN_KIND = re.compile(r"ERROR: AddressSanitizer: (\S+)")
UBSAN = re.compile(r"runtime error: (.*)")
FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+)")


def sanitize_env(tree):
    cache = (Path(tree) / "CMakeCache.txt").read_text()
    cxx = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=(.*)$", cache, re.M).group(1)
    libs = [subprocess.run([cxx, f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
            for lib in ("libasan.so", "libstdc++.so")]
    return {"LD_PRELOAD": " ".join(libs), "ASAN_OPTIONS": "detect_leaks=0:handle_abort=1",
            "UBSAN_OPTIONS": "print_stacktrace=1", "PYTHONPATH": str(Path(tree).resolve() / "python")}


def first_frames(report, count=4):
    """The report's first stack, its interpreter and libc frames left out."""
    frames = []
    for line in report.splitlines():
        match = FRAME.search(line)
        if match:
            frames.append(match.group(1))
        elif frames:
            break
    ours = [f for f in frames if not f.startswith(("_Py", "Py", "__libc", "__interceptor", "start_thread"))]
    return " < ".join((ours or frames)[:count])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe", choices=["jsonl", "mixed", "blocking", "steps"])
    parser.add_argument("runs", type=int, nargs="?", default=20)
    parser.add_argument("--sanitize", metavar="TREE", help="a build tree made with -DTRAVIK_SANITIZE=address,...")
    parser.add_argument("--status", type=int, default=0, help="the status the child's main thread exits with")
    parser.add_argument("--keep", metavar="FOLDER", help="writes the stderr of each run that printed any there")
    args = parser.parse_args()

    env = dict(os.environ)
    env.pop("TRAVIK_LOG", None)
    if args.sanitize:
        env.update(sanitize_env(args.sanitize))
    env.setdefault("PYTHONPATH", str(ROOT / "build/dev/python"))
    code = {"jsonl": JSONL, "mixed": MIXED, "blocking": BLOCKING, "steps": STEPS}[args.probe] + ENDING
    if args.status:
        code += f"sys.exit({args.status})\n"

    servers = []
    argv = []
    env.setdefault("TRAVIK_TIKTOKEN_DIR", str(ROOT / "data" / "tiktoken"))
    if args.probe in ("mixed", "blocking"):
        from echo_openai import EchoOpenAiServer
        from redis_server import RedisServer
        servers = [EchoOpenAiServer().__enter__(), RedisServer().start()]
        argv = [servers[0].url, servers[1].url]

    endings, reports, others = collections.Counter(), collections.Counter(), collections.Counter()
    try:
        for run in range(args.runs):
            try:
                done = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True,
                                      timeout=120)
                code_seen = done.returncode
                stderr = done.stderr
            except subprocess.TimeoutExpired as hung:
                code_seen, stderr = "hung", (hung.stderr or b"").decode(errors="replace")
            if isinstance(code_seen, int) and code_seen < 0:
                endings[signal.Signals(-code_seen).name] += 1
            else:
                endings[f"status {code_seen}"] += 1
            if stderr and args.keep:
                Path(args.keep).mkdir(parents=True, exist_ok=True)
                (Path(args.keep) / f"{args.probe}-{run}.txt").write_text(stderr)
            found = False
            for block in re.split(r"(?m)^=+\n(?==*\d*==ERROR)", stderr):
                kind = ASAN_KIND.search(block)
                if kind:
                    reports[f"{kind.group(1)}: {first_frames(block[kind.end():])}"] += 1
                    found = True
            for match in UBSAN.finditer(stderr):
                reports[f"ubsan: {match.group(1)}"] += 1
                found = True
            if stderr and not found:
                others[stderr.strip().splitlines()[0][:160]] += 1
    finally:
        for server in servers:
            server.__exit__(None, None, None) if hasattr(server, "_process") else server.stop()

    print(f"{args.probe}, {args.runs} runs{' under ' + args.sanitize if args.sanitize else ''}:")
    for title, counter in (("endings", endings), ("sanitizer reports", reports), ("other stderr", others)):
        print(f"  {title}:")
        for text, count in counter.most_common():
            print(f"    {count:3d}  {text}")
    clean = endings == {f"status {args.status}": args.runs} and not reports and not others
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
