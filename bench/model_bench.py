"""`await model.complete(...)` from Python beside the same OpenAI calls made natively, against one instant local
server in a child process (so the CPU counted is the client's): completions per second at concurrency 1, 16, 64,
256 and 1,024 side by side (goal: python/native >= 0.95 everywhere, >= 20,000 calls/s at 64), CPU per call and the
Python layer's CPU per call beyond the native call at 64, the `openai` package's async client on the same server
for the record, memory per open stream and CPU per chunk delivered to Python from 1,000 streams of 256 chunks in
both stream modes, and at concurrency 1 the floor of any call awaited from asyncio (a bare client of asyncio's own
streams). Prints figures and ratios; asserts nothing.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/model_bench.py
"""
import asyncio
import collections
import gc
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

import _travik_testing as native
import travik
from travik import ChatMessage, CompletionModel, ProviderOptions

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from instant_openai import InstantOpenAiServer  # noqa: E402
CONCURRENCY = 64
TOTAL = 20_000
STREAM_CHUNKS = 256
SWEEP = (1, 16, 64, 256, 1024)
SWEEP_ROUNDS = 3


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def thread_cpu() -> collections.Counter:
    """CPU seconds so far of each live thread of this process, summed by thread name."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = collections.Counter()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm, open(f"/proc/self/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
                out[comm.read().strip()] += (int(fields[11]) + int(fields[12])) / ticks
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def thread_switches() -> collections.Counter:
    """Context switches so far of each live thread of this process, summed by thread name."""
    out = collections.Counter()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm, open(f"/proc/self/task/{tid}/status") as status:
                name = comm.read().strip()
                out[name] += sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


async def python_switches(model, total: int) -> collections.Counter:
    messages = [ChatMessage.user("hello")]
    for _ in range(200):
        await model.complete(messages)
    before = thread_switches()
    for _ in range(total):
        await model.complete(messages)
    return thread_switches() - before


async def answered_at_once(model, total: int) -> float:
    """Share of lone calls whose future is already done when `complete` returns (the reply read while the
    request started): those take no turn of the loop."""
    messages = [ChatMessage.user("hello")]
    done = 0
    for _ in range(total):
        call = model.complete(messages)
        done += call.done()
        await call
    return done / total


def native_switches(base_url: str, total: int) -> collections.Counter:
    before = thread_switches()
    native.native_openai_calls(base_url, 1, total)
    return thread_switches() - before


def split(before: collections.Counter, after: collections.Counter, calls: int) -> str:
    return ", ".join(f"{name} {(after[name] - before[name]) / calls * 1e6:.0f}" for name in sorted(after)
                     if after[name] - before[name] > 0)


def conversion_us(model) -> float:
    """The synchronous part of a call (arguments, request build) without the hand-off: stream() builds the same
    request and spawns nothing."""
    messages = [ChatMessage.user("hello")]
    begin = time.perf_counter()
    for _ in range(20_000):
        model.stream(messages)
    return (time.perf_counter() - begin) / 20_000 * 1e6


async def handoff_cpu_us(total: int = 20_000) -> float:
    """CPU per await of a natively completed future at concurrency 64: the bridge hand-off alone."""
    remaining = total

    async def worker():
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            await native.ready(1)
    cpu_before = cpu()
    await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))
    return (cpu() - cpu_before) / total * 1e6


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def python_calls(model, concurrency: int, total: int) -> tuple[float, float, str]:
    """Seconds and CPU seconds of `total` calls after a warm-up round of as many, and CPU µs per call by thread
    over the measured round only."""
    messages = [ChatMessage.user("hello")]
    remaining = total

    async def worker():
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            await model.complete(messages)

    await asyncio.gather(*(worker() for _ in range(concurrency)))  # warm connections
    remaining = total
    threads_before, cpu_before, begin = thread_cpu(), cpu(), time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    seconds, spent = time.perf_counter() - begin, cpu() - cpu_before
    return seconds, spent, split(threads_before, thread_cpu(), total)


async def bare_asyncio_calls(base_url: str, total: int) -> float:
    """Calls per second of the least an asyncio client can do per call at concurrency 1: one keep-alive connection
    of asyncio's own streams, the request's bytes written whole and the reply read by its Content-Length, nothing
    parsed. The loop waits in its selector once per call, as any call awaited from asyncio does."""
    host, port = base_url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)
    body = b'{"model":"gpt-4.1","messages":[{"role":"user","content":"hello"}]}'
    request = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
               f"Authorization: Bearer sk-bench\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    reader, writer = await asyncio.open_connection(host, int(port))

    async def call() -> None:
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        length = next(int(line[15:]) for line in head.split(b"\r\n") if line[:15].lower() == b"content-length:")
        await reader.readexactly(length)

    for _ in range(200):  # warm
        await call()
    begin = time.perf_counter()
    for _ in range(total):
        await call()
    seconds = time.perf_counter() - begin
    writer.close()
    return total / seconds


async def streams(model, count: int, mode: str) -> tuple[float, float, int]:
    """`count` streams open at once, read to the end: KiB per open stream, CPU µs per chunk, chunks."""
    messages = [ChatMessage.user("hello")]
    gc.collect()
    rss_before, cpu_before = rss_kib(), cpu()
    chunks = 0
    if mode == "iterator":
        opened = [model.stream(messages) for _ in range(count)]
        firsts = await asyncio.gather(*(s.__anext__() for s in opened))
        rss_open = rss_kib()
        chunks += len(firsts)

        async def drain(stream):
            n = 0
            async for _ in stream:
                n += 1
            return n
        chunks += sum(await asyncio.gather(*(drain(s) for s in opened)))
    else:
        counter, peak = [0], [rss_before]

        def on_chunk(chunk):
            counter[0] += 1
            if counter[0] % 500 == 0:  # the streams are open meanwhile: sample the resident size
                peak[0] = max(peak[0], rss_kib())
        await asyncio.gather(*(model.stream(messages, on_chunk) for _ in range(count)))
        rss_open = peak[0]
        chunks = counter[0]
    spent = cpu() - cpu_before
    return max(rss_open - rss_before, 0) / count, spent / chunks * 1e6, chunks


def main() -> None:
    with InstantOpenAiServer(STREAM_CHUNKS, processes=3) as server:
        base_url = server.url + "/v1"
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-bench", base_url=base_url))

        native.native_openai_calls(base_url, CONCURRENCY, 2_000)  # warm
        cpu_before, threads_before = cpu(), thread_cpu()
        native_seconds = native.native_openai_calls(base_url, CONCURRENCY, TOTAL)
        native_cpu, native_threads = cpu() - cpu_before, split(threads_before, thread_cpu(), TOTAL)
        py_seconds, py_cpu, py_threads = asyncio.run(python_calls(model, CONCURRENCY, TOTAL))
        handoff = asyncio.run(handoff_cpu_us())

        native_us, py_us = native_cpu / TOTAL * 1e6, py_cpu / TOTAL * 1e6
        print(f"complete at concurrency {CONCURRENCY}, {TOTAL} calls")
        print(f"  native (no Python)   {TOTAL / native_seconds:10.0f} calls/s   {native_us:7.1f} us CPU/call")
        print(f"  await model.complete {TOTAL / py_seconds:10.0f} calls/s   {py_us:7.1f} us CPU/call")
        print(f"  Python layer adds {py_us - native_us:.1f} us CPU/call (bridge hand-off included); "
              f"throughput ratio python/native {native_seconds / py_seconds:.2f}, CPU ratio {py_us / native_us:.2f}")
        print(f"  of which: bridge hand-off {handoff:.1f} us CPU/await (a natively completed future), argument "
              f"conversion and request build {conversion_us(model):.1f} us")
        print(f"  CPU us/call by thread: native [{native_threads}]; python [{py_threads}]")

        print(f"throughput by concurrency (calls/s, medians of {SWEEP_ROUNDS} alternating runs)")
        for concurrency in SWEEP:
            total = 5_000 if concurrency == 1 else TOTAL
            native_rates, python_rates = [], []
            for _ in range(SWEEP_ROUNDS):  # alternating, so drift on a shared machine hits both alike
                threads_before = thread_cpu()
                native_rates.append(total / native.native_openai_calls(base_url, concurrency, total))
                native_threads = split(threads_before, thread_cpu(), total)
                seconds, _, python_threads = asyncio.run(python_calls(model, concurrency, total))
                python_rates.append(total / seconds)
            native_rate, python_rate = statistics.median(native_rates), statistics.median(python_rates)
            # Each round's own ratio too: on a shared machine the rates drift between rounds, and the spread of the
            # ratios says how far the median can be trusted.
            ratios = [python / native for python, native in zip(python_rates, native_rates)]
            print(f"  concurrency {concurrency:5d}: native {native_rate:9.0f}  await model.complete "
                  f"{python_rate:9.0f}  python/native {python_rate / native_rate:5.2f} "
                  f"(rounds {min(ratios):.2f}-{max(ratios):.2f})   CPU us/call by thread "
                  f"(last round): native [{native_threads}]; python [{python_threads}]")

        # A thread wake-up costs a context switch of the thread woken: the loop's own wait for the reply is one.
        total = 5_000
        switches = {"native": native_switches(base_url, total), "python": asyncio.run(python_switches(model, total))}
        print("  context switches per call at concurrency 1 (by thread): " + "; ".join(
            f"{kind} [{', '.join(f'{name} {count / total:.2f}' for name, count in sorted(counts.items()))}]"
            for kind, counts in switches.items()))
        print(f"  lone calls answered while they start (done when returned): "
              f"{asyncio.run(answered_at_once(model, total)):.0%}")
        # Side by side, alternating: the floor of a lone call awaited from asyncio beside ours and the native one.
        bare, ours, native_lone = [], [], []
        for _ in range(SWEEP_ROUNDS):
            bare.append(asyncio.run(bare_asyncio_calls(base_url, total)))
            ours.append(total / asyncio.run(python_calls(model, 1, total))[0])
            native_lone.append(total / native.native_openai_calls(base_url, 1, total))
        bare_rate, our_rate = statistics.median(bare), statistics.median(ours)
        print(f"  concurrency 1 against the floor of asyncio (a bare client of asyncio's streams, nothing parsed): "
              f"bare {bare_rate:.0f}/s, await model.complete {our_rate:.0f}/s ({our_rate / bare_rate:.2f} of bare), "
              f"native {statistics.median(native_lone):.0f}/s (bare/native "
              f"{bare_rate / statistics.median(native_lone):.2f})")

        port = base_url.rsplit(":", 1)[1].split("/")[0]
        peer = subprocess.run([sys.executable, str(HERE / "openai_client_calls.py"), port, str(CONCURRENCY), "5000"],
                              capture_output=True, text=True, check=False).stdout.strip()
        print(f"  the openai package's AsyncOpenAI on the same server: {peer} calls/s")

        asyncio.run(streams(model, 1000, "callback"))  # opens the connections both measured runs reuse
        for mode in ("iterator", "callback"):
            per_stream, per_chunk, chunks = asyncio.run(streams(model, 1000, mode))
            print(f"  1000 streams, {mode:8} mode: {per_stream:6.1f} KiB per open stream, "
                  f"{per_chunk:5.2f} us CPU per chunk delivered ({chunks} chunks)")


if __name__ == "__main__":
    main()
