"""Ten thousand `model.complete(...)` calls started at once from Python against one instant local server in a child
process: every answer must arrive whole ("ok"), and the wall time, CPU and peak memory of the batch are printed
beside those of 1,000 calls (the size the test suite keeps), so what grows faster than the batch shows.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/concurrent_completions_bench.py
"""
import asyncio
import pathlib
import resource
import sys
import time

import travik  # noqa: F401
from travik import ChatMessage, CompletionModel, ProviderOptions

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from instant_openai import InstantOpenAiServer  # noqa: E402

USER = [ChatMessage.user("hello")]
SIZES = (1_000, 10_000)


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def batch(model, calls):
    responses = await asyncio.gather(*(model.complete(USER) for _ in range(calls)))
    if len(responses) != calls or any(r.content != "ok" for r in responses):
        raise SystemExit(f"{calls} concurrent completions: an answer was lost or wrong")


def main():
    with InstantOpenAiServer() as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"))
        asyncio.run(batch(model, 100))  # warm connections and caches
        per_call = {}
        for calls in SIZES:
            started, cpu_started = time.perf_counter(), cpu()
            asyncio.run(batch(model, calls))
            wall, used = time.perf_counter() - started, cpu() - cpu_started
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            per_call[calls] = wall / calls
            print(f"{calls:>6} concurrent completions: {wall:7.3f} s wall, {used:7.3f} s CPU, "
                  f"{wall / calls * 1e6:7.1f} us/call, peak RSS {peak:7.1f} MiB")
        print(f"per-call wall time, 10,000 / 1,000: {per_call[10_000] / per_call[1_000]:.2f}")


if __name__ == "__main__":
    main()
