"""Python steps per second through a chain of 1,000 trivial steps (async, then plain).

Run after a build: PYTHONPATH=build/dev/python python bench/workflow_python_bench.py
"""
import asyncio
import time

from travik import Event, StopEvent, Workflow, step

LENGTH = 1_000
RUNS = 3


def chain(make_async):
    steps = []
    for i in range(LENGTH):
        last = i == LENGTH - 1

        def make(i=i, last=last):
            if make_async:

                async def body(ctx, ev):
                    return StopEvent(result=i) if last else Event(f"E{i + 1}")

            else:

                def body(ctx, ev):
                    return StopEvent(result=i) if last else Event(f"E{i + 1}")

            body.__name__ = f"s{i}"
            return step(body, accepts=["travik::StartEvent" if i == 0 else f"E{i}"])

        steps.append(make())
    return Workflow("chain", steps, timeout=600)


async def measure(workflow):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        result = await (await workflow.run()).result()
        best = min(best, time.perf_counter() - start)
        assert result.result == LENGTH - 1
    return best


async def main():
    for label, make_async in (("async steps", True), ("plain steps", False)):
        seconds = await measure(chain(make_async))
        print(f"{label:<12} chain of {LENGTH}: {seconds * 1e3:8.1f} ms, {LENGTH / seconds:10.0f} steps/s, "
              f"{seconds / LENGTH * 1e6:6.1f} us/step")


if __name__ == "__main__":
    asyncio.run(main())
