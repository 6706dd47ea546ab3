"""Mutation fuzz of the two GGUF loaders: the llama.cpp provider's load and the tensor-library engine's loader.

Each mutation is one small change to a tiny llama GGUF (tests/support/gguf_fixtures.py), derived from its index
alone, so a run can be repeated and a finding named by its number. Files are loaded in child interpreters, many
per child; a child that dies (a signal, an abort) or stops answering marks the mutation it was on, and a new child
goes on from the next one.

    PYTHONPATH=build/dev/python .venv/bin/python fuzz/gguf_loader_fuzz.py [--engine llamacpp|tensor] [--count N]

Prints the deaths and hangs with their mutation, and a summary line per engine.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

from gguf_mutations import base_file, data_offset, mutate, token_strings  # noqa: E402

WORKER = r"""
import asyncio, os, sys
engine, directory = sys.argv[1], sys.argv[2]
# The answers go through a copy of stdout; whatever the engine (or a debugger it starts) writes there is dropped.
answers = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)

async def load_llamacpp(path):
    from travik import ChatMessage, LlamaCppOptions, LlamaCppProvider
    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=path))
    try:
        await provider.load()
    except Exception as error:
        return "error " + type(error).__name__
    try:
        await provider.complete([ChatMessage.user("hello")])
        return "ok"
    except Exception as error:
        return "ok, generation error " + type(error).__name__
    finally:
        await provider.unload()

def load_tensor(path):
    import _travik_testing as testing
    text = testing.load_tensor_gguf(path, 32)
    return "ok" if not text else "error"

for line in sys.stdin:
    index, path = line.split(maxsplit=1)
    path = path.strip()
    print("start", index, file=answers, flush=True)
    outcome = asyncio.run(load_llamacpp(path)) if engine == "llamacpp" else load_tensor(path)
    print("done", index, outcome.replace(" ", "_"), file=answers, flush=True)
"""


def run(engine: str, indexes: list[int], directory: Path, timeout: float = 30.0) -> dict:
    base = base_file(directory)
    data = base.read_bytes()
    header_end = data_offset(base)
    tokens = token_strings(data)
    outcomes: dict[str, int] = {}
    deaths: list[tuple[int, str, str]] = []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT / "tests" / "support"),
                                                                     os.environ.get("PYTHONPATH")])))
    pending = list(indexes)
    reported = set()
    while pending:
        child = subprocess.Popen([sys.executable, "-c", WORKER, engine, str(directory)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        answers = Lines(child.stdout.fileno())
        current = None
        described = ""
        try:
            while pending:
                index = pending.pop(0)
                content, described = mutate(data, index, header_end, tokens)
                path = directory / f"m{index % 4}.gguf"
                path.write_bytes(content)
                child.stdin.write(f"{index} {path}\n")
                child.stdin.flush()
                current = index
                started = answers.read(timeout)
                done = answers.read(timeout) if started else started
                if done is None:
                    child.kill()
                    deaths.append((index, described, "hang"))
                    current = None
                    break
                if not done:
                    break
                outcomes[done.split()[2]] = outcomes.get(done.split()[2], 0) + 1
                current = None
        except BrokenPipeError:
            pass
        finally:
            if child.stdin:
                try:
                    child.stdin.close()
                except BrokenPipeError:
                    pass
            code = child.wait()
        if current is not None:
            deaths.append((current, described, f"exit {code}"))
        if deaths and deaths[-1][0] not in reported:
            reported.add(deaths[-1][0])
            print(f"{engine}: mutation {deaths[-1][0]} ({deaths[-1][1]}): {deaths[-1][2]}", flush=True)
    return {"outcomes": outcomes, "deaths": deaths}


class Lines:
    """Lines from a child's pipe with a time limit: None when the child said nothing in time, "" at its end."""

    def __init__(self, fd: int):
        self.fd = fd
        self.buffer = b""

    def read(self, timeout: float):
        import select
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return ""
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", choices=["llamacpp", "tensor", "both"], default="both")
    parser.add_argument("--count", type=int, default=1500)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    engines = ["llamacpp", "tensor"] if args.engine == "both" else [args.engine]
    with tempfile.TemporaryDirectory() as scratch:
        for engine in engines:
            started = time.perf_counter()
            result = run(engine, list(range(args.first, args.first + args.count)), Path(scratch), args.timeout)
            print(f"{engine}: deaths at " + ",".join(str(d[0]) for d in result["deaths"]))
            print(f"{engine}: {args.count} mutations, {len(result['deaths'])} deaths, outcomes {result['outcomes']}, "
                  f"{time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
