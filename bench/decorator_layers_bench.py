"""What each decorator layer costs a `complete` call made from Python, in µs over the bare model, measured in one
run: a retry layer that does not retry, a cache hit, a stack of three native middleware layers (retry, a cache
with caching off, retry) and one Python middleware layer. The bare model answers natively at once, without I/O,
so the figures are the layers' own cost plus the bridge hand-off they share; the turns of the asyncio loop a
sequential call takes are counted too. Prints figures; asserts nothing.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/decorator_layers_bench.py
"""
import asyncio
import resource
import statistics
import time

import _travik_testing as native
from travik import CacheConfig, CacheStrategy, ChatMessage, Middleware, MiddlewareStack, RetryConfig

CALLS = 5_000
ROUNDS = 7
MESSAGES = [ChatMessage.user("hello")]


class Passthrough(Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)


async def per_call_us(model, calls: int = CALLS) -> float:
    begin = time.perf_counter()
    for _ in range(calls):
        await model.complete(MESSAGES)
    return (time.perf_counter() - begin) / calls * 1e6


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def cpu_per_call_us(model, calls: int = CALLS, concurrency: int = 64) -> float:
    """Process CPU per call with `concurrency` awaits in flight: the hand-off amortised, the layers' work not."""
    remaining = calls

    async def worker():
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            await model.complete(MESSAGES)
    before = cpu()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return (cpu() - before) / calls * 1e6


async def turns_per_call(model, calls: int = 1_000) -> float:
    """Turns of the running loop (iterations of its `_run_once`) per sequential call."""
    loop = asyncio.get_running_loop()
    run_once = loop._run_once
    turns = 0

    def counted():
        nonlocal turns
        turns += 1
        run_once()
    loop._run_once = counted
    try:
        for _ in range(calls):
            await model.complete(MESSAGES)
    finally:
        del loop._run_once
    return turns / calls


def report(title: str, samples: dict) -> None:
    base = statistics.median(samples["bare model"])
    print(title)
    for name, values in samples.items():
        median = statistics.median(values)
        extra = "" if name == "bare model" else f"  ({median - base:+.1f} µs over the bare model)"
        print(f"  {name:30s} {median:8.1f}{extra}")


async def main() -> None:
    bare = native.instant_model()
    no_wait = RetryConfig(initial_delay_ms=0, jitter=False)
    variants = {
        "bare model": bare,
        "retry, no retry needed": bare.with_retry(no_wait),
        "cache hit": bare.with_cache(),
        "3 native middleware layers": MiddlewareStack().with_retry(no_wait).with_cache(
            CacheConfig(strategy=CacheStrategy.Off)).with_retry(no_wait).apply(bare),
        "1 Python middleware layer": MiddlewareStack().layer(Passthrough()).apply(bare),
    }
    for model in variants.values():  # warm: threads started, the cache filled
        await per_call_us(model, 200)
    wall = {name: [] for name in variants}
    busy = {name: [] for name in variants}
    for _ in range(ROUNDS):  # interleaved, so drift hits every variant alike
        for name, model in variants.items():
            wall[name].append(await per_call_us(model))
            busy[name].append(await cpu_per_call_us(model))
    report(f"wall time per call, {CALLS} sequential awaits, median of {ROUNDS} rounds (µs)", wall)
    report(f"process CPU per call, {CALLS} calls at concurrency 64, median of {ROUNDS} rounds (µs)", busy)
    print("turns of the asyncio loop per sequential call")
    for name, model in variants.items():
        print(f"  {name:30s} {await turns_per_call(model):8.2f}")


if __name__ == "__main__":
    asyncio.run(main())
