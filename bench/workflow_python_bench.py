"""Python steps per second: a chain of 1,000 trivial async steps, a fan-out of width 1,000 (async), and a
chain of plain steps; beside them the same workflows in `llama-index-workflows` when that package can be
imported (a benchmark peer only, never a dependency: install it into a bench-only environment), printed as
the ratio of microseconds per step.

Run after a build: PYTHONPATH=build/dev/python python bench/workflow_python_bench.py
With the peer, from a bench-only environment that sees the system packages:
  python3 -m venv --system-site-packages /tmp/wfbench && /tmp/wfbench/bin/pip install llama-index-workflows
  PYTHONPATH=build/dev/python /tmp/wfbench/bin/python bench/workflow_python_bench.py
"""
import asyncio
import time

from travik import Event, StopEvent, Workflow, step

LENGTH = 1_000
WIDTH = 1_000
RUNS = 5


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
    return Workflow("chain", steps, timeout=600), LENGTH - 1


def fan_out():
    done = [0]

    @step(accepts=["travik::StartEvent"])
    async def split(ctx, ev):
        done[0] = 0
        return [Event("Item", k=k) for k in range(WIDTH)]

    @step(accepts=["Item"])
    async def work(ctx, ev):
        return Event("Done")

    @step(accepts=["Done"])
    async def gather(ctx, ev):
        done[0] += 1
        return StopEvent(result=WIDTH) if done[0] == WIDTH else None

    return Workflow("fan", [split, work, gather], timeout=600), WIDTH


async def best_of(run_once, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        await run_once()
        best = min(best, time.perf_counter() - start)
    return best


async def travik_seconds(workflow, expected):
    async def once():
        result = await (await workflow.run()).result()
        assert result.result == expected

    return await best_of(once)


# ---- the peer: the same workflows in llama-index-workflows ----


def peer_workflows():
    try:
        from workflows import Context as PeerContext
        from workflows import Workflow as PeerWorkflow
        from workflows import step as peer_step
        from workflows.events import Event as PeerEvent
        from workflows.events import StartEvent as PeerStart
        from workflows.events import StopEvent as PeerStop
    except ImportError:
        return None

    # A chain needs one event class per link: the peer routes by the annotated event type.
    class PeerChain(PeerWorkflow):
        pass

    links = [type(f"E{i}", (PeerEvent,), {}) for i in range(1, LENGTH)]
    for i in range(LENGTH):
        accepts = PeerStart if i == 0 else links[i - 1]
        emits = PeerStop if i == LENGTH - 1 else links[i]

        def make(accepts=accepts, emits=emits, last=i == LENGTH - 1, i=i):
            async def body(ev):
                return PeerStop(result=i) if last else emits()

            body.__name__ = body.__qualname__ = f"s{i}"
            body.__annotations__ = {"ev": accepts, "return": emits}
            peer_step(workflow=PeerChain)(body)

        make()

    class Item(PeerEvent):
        k: int

    class Done(PeerEvent):
        pass

    class PeerFan(PeerWorkflow):
        @peer_step
        async def split(self, ctx: PeerContext, ev: PeerStart) -> Item:
            for k in range(WIDTH):
                ctx.send_event(Item(k=k))
            return None

        @peer_step(num_workers=WIDTH)
        async def work(self, ev: Item) -> Done:
            return Done()

        @peer_step
        async def gather(self, ctx: PeerContext, ev: Done) -> PeerStop:
            events = ctx.collect_events(ev, [Done] * WIDTH)
            return PeerStop(result=WIDTH) if events else None

    return PeerChain, PeerFan


async def peer_seconds(workflow_class, expected):
    async def once():
        result = await workflow_class(timeout=600).run()
        assert result == expected, result

    return await best_of(once, runs=1)  # seconds per run: one is enough


async def main():
    cases = [
        ("async chain", *chain(True), LENGTH),
        ("async fan-out", *fan_out(), 2 * WIDTH + 1),
        ("plain chain", *chain(False), LENGTH),
    ]
    ours = {}
    for label, workflow, expected, steps in cases:
        seconds = await travik_seconds(workflow, expected)
        ours[label] = seconds / steps
        print(f"{label:<14} travik: {seconds * 1e3:8.1f} ms, {steps / seconds:10.0f} steps/s, "
              f"{seconds / steps * 1e6:6.1f} us/step")
    peers = peer_workflows()
    if peers is None:
        print("llama-index-workflows is not installed: no comparison")
        return
    for label, workflow_class, expected, steps in (
        ("async chain", peers[0], LENGTH - 1, LENGTH),
        ("async fan-out", peers[1], WIDTH, 2 * WIDTH + 1),
    ):
        seconds = await peer_seconds(workflow_class, expected)
        per_step = seconds / steps
        print(f"{label:<14} llama-index-workflows: {per_step * 1e6:8.1f} us/step; travik uses "
              f"{per_step / ours[label]:5.1f}x fewer us per step")


if __name__ == "__main__":
    asyncio.run(main())
