"""One `await model.complete(...)` at concurrency 1 against the instant local server, broken into its stages: the
binding, spawn, first step, send, socket ready, read, parse, hand-back, loop wake, future set and the await's
resumption, each the median ns from one stamp to the next over many calls, beside the loop-only floor the model
bench prints (a bare asyncio client of the same server, nothing parsed). A change to the runtime names the stage it
shortens. Also the whole call with the probes off and on, side by side, so their own cost shows.

The stamps come from the stage probes (src/base/runtime/stage_probe.h), compiled into the benchmark tree only
(`make bench`); run elsewhere, the bench says so and stops. A stamp not reached on a call's path (a reply libcurl reads
while it is still sending needs no socket report) makes its stage zero, and the time falls to the next stage; the
calls are also shown by path.

Run with the benchmark tree's modules on the path: PYTHONPATH=build/bench/python python bench/stage_bench.py
"""
import asyncio
import pathlib
import statistics
import sys
import time

import _travik_testing as native
from travik import ChatMessage, CompletionModel, ProviderOptions

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
sys.path.insert(0, str(HERE))
from instant_openai import InstantOpenAiServer  # noqa: E402
from model_bench import bare_asyncio_calls  # noqa: E402

CALLS = 5_000
ROUNDS = 3
# The probes' stamps in stage order (stage_probe.h), each named by the stage that ends there; the bench's own
# clock reads come before the first and after the last.
STAGES = ("binding (arguments, request)", "spawn", "first step (to the lane)", "send", "socket ready",
          "read (libcurl takes the reply)", "parse", "hand-back", "loop wake", "future set")
RESUME = "await resumes"
SOCKET_READY = STAGES.index("socket ready")


async def staged_calls(model, total: int) -> list[tuple[bool, list[int]]]:
    """Per call: whether a reactor reported the reply's socket ready (else libcurl read the reply while it was
    still sending, in place), and the ns each stage took, STAGES then RESUME."""
    messages = [ChatMessage.user("hello")]
    for _ in range(500):  # warm the connection and the caches
        await model.complete(messages)
    rows = []
    for _ in range(total):
        native.stage_reset()
        begin = time.monotonic_ns()  # CLOCK_MONOTONIC, as the native steady clock
        await model.complete(messages)
        end = time.monotonic_ns()
        stamps = native.stage_stamps()
        row, last = [], begin
        for stamp in stamps:
            if stamp == 0:  # not on this call's path
                row.append(0)
                continue
            row.append(max(stamp - last, 0))
            last = max(stamp, last)
        row.append(end - last)
        rows.append((stamps[SOCKET_READY] != 0, row))
    return rows


async def plain_calls(model, total: int) -> float:
    """Median ns of one awaited call, measured as the staged calls are."""
    messages = [ChatMessage.user("hello")]
    for _ in range(500):
        await model.complete(messages)
    times = []
    for _ in range(total):
        native.stage_reset()
        begin = time.monotonic_ns()
        await model.complete(messages)
        times.append(time.monotonic_ns() - begin)
    return statistics.median(times)


def main() -> None:
    if not native.stage_probes(False):
        print("the stage probes are compiled into the benchmark tree only (make bench): nothing measured")
        return
    with InstantOpenAiServer(1, processes=1) as server:
        base_url = server.url + "/v1"
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-bench", base_url=base_url))
        rows, off, on, bare = [], [], [], []
        for _ in range(ROUNDS):  # alternating, so drift on a shared machine hits all alike
            native.stage_probes(False)
            off.append(asyncio.run(plain_calls(model, CALLS)))
            native.stage_probes(True)
            on.append(asyncio.run(plain_calls(model, CALLS)))
            rows += asyncio.run(staged_calls(model, CALLS))
            native.stage_probes(False)
            bare.append(1e9 / asyncio.run(bare_asyncio_calls(base_url, CALLS)))

    names = STAGES + (RESUME,)
    paths = {"all calls": [row for _, row in rows],
             "socket ready": [row for waited, row in rows if waited],
             "read in place": [row for waited, row in rows if not waited]}
    print(f"one awaited completion at concurrency 1, {len(rows)} calls: median ns per stage, for all calls and by "
          f"path (socket ready: a reactor reported the reply; read in place: libcurl read it while sending)")
    print(f"  {'stage':32}" + "".join(f"{f'{path} ({len(group) / len(rows):.0%})':>24}" for path, group in paths.items()))
    for index, name in enumerate(names):
        cells = [statistics.median(row[index] for row in group) if group else 0 for group in paths.values()]
        print(f"  {name:32}" + "".join(f"{cell:24.0f}" for cell in cells))
    totals = [statistics.median(sum(row) for row in group) if group else 0 for group in paths.values()]
    print(f"  {'whole call':32}" + "".join(f"{total:24.0f}" for total in totals))
    floor = statistics.median(bare)
    print(f"  loop-only floor (bare asyncio client, nothing parsed): {floor:.0f} ns per call; "
          f"the whole call is {totals[0] / floor:.2f} of it")
    print(f"  probes off {statistics.median(off):.0f} ns per call, on {statistics.median(on):.0f} ns "
          f"(medians of {ROUNDS} alternating rounds)")

if __name__ == "__main__":
    main()
