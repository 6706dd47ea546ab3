"""Await overhead of a trivial native awaitable against a pure-asyncio future that resolves at once.

Run after a build: PYTHONPATH=build/dev/python python bench/bridge_bench.py
"""
import asyncio
import time

import _travik_testing as native

SEQUENTIAL = 20_000
PIPELINED = 20_000
BATCH = 1_000


def immediate_future(value):
    future = asyncio.get_running_loop().create_future()
    future.set_result(value)
    return future


def soon_future(value):
    # Resolved by the loop in its next iteration, like a result handed over from another thread.
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, value)
    return future


async def sequential(make):
    start = time.perf_counter()
    for i in range(SEQUENTIAL):
        await make(i)
    return (time.perf_counter() - start) / SEQUENTIAL


async def pipelined(make):
    start = time.perf_counter()
    for offset in range(0, PIPELINED, BATCH):
        await asyncio.gather(*(make(offset + i) for i in range(BATCH)))
    return (time.perf_counter() - start) / PIPELINED


async def main():
    natives = {
        "native ready": native.ready,  # a coroutine that returns at once
        "native timer(0)": lambda i: native.sleep_then(0, i),  # one timer wait on the runtime first
    }
    await pipelined(native.ready)  # warm-up: starts the runtime
    print(f"{'mode':<20} {'awaitable':<16} {'per await':>10} {'vs done':>9} {'vs soon':>9}")
    for label, run in (("sequential", sequential), ("pipelined (gather)", pipelined)):
        base = await run(immediate_future)
        soon = await run(soon_future)
        print(f"{label:<20} {'asyncio done':<16} {base * 1e6:>8.2f}us {1:>8.1f}x {base / soon:>8.1f}x")
        print(f"{label:<20} {'asyncio soon':<16} {soon * 1e6:>8.2f}us {soon / base:>8.1f}x {1:>8.1f}x")
        for name, make in natives.items():
            bridged = await run(make)
            print(f"{label:<20} {name:<16} {bridged * 1e6:>8.2f}us {bridged / base:>8.1f}x {bridged / soon:>8.1f}x")


if __name__ == "__main__":
    asyncio.run(main())
