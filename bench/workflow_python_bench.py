"""Python steps per second: a chain of 1,000 trivial async steps, a fan-out of width 1,000 (async), and a
chain of plain steps, and the async chain at 100 to 100,000 steps (microseconds per step should stay flat);
beside them the same workflows in LangGraph and `llama-index-workflows` when those packages can be imported
(benchmark peers only, never dependencies: install them into a bench-only environment), printed as the
ratio of microseconds per step.

Run after a build: PYTHONPATH=build/dev/python python bench/workflow_python_bench.py
With the peer, from a bench-only environment that sees the system packages:
  python3 -m venv --system-site-packages /tmp/wfbench && /tmp/wfbench/bin/pip install langgraph llama-index-workflows
  PYTHONPATH=build/dev/python /tmp/wfbench/bin/python bench/workflow_python_bench.py
"""
import asyncio
import time

from travik import Event, StopEvent, Workflow, step

LENGTH = 1_000
WIDTH = 1_000
RUNS = 5
SCALING = (100, 1_000, 10_000, 100_000)


def chain(make_async, length=LENGTH):
    steps = []
    for i in range(length):
        last = i == length - 1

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
    return Workflow("chain", steps, timeout=600), length - 1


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


async def travik_seconds(workflow, expected, runs=RUNS):
    async def once():
        result = await (await workflow.run()).result()
        assert result.result == expected

    return await best_of(once, runs)


# ---- the peer: the same workflows in LangGraph ----


def langgraph_workflows():
    try:
        import operator
        from typing import Annotated, TypedDict

        from langgraph.graph import END, START, StateGraph
        from langgraph.types import Send
    except ImportError:
        return None

    class ChainState(TypedDict):
        value: int

    chain_graph = StateGraph(ChainState)
    for i in range(LENGTH):

        def make(i=i):
            async def body(state):
                return {"value": i}

            return body

        chain_graph.add_node(f"s{i}", make())
    chain_graph.add_edge(START, "s0")
    for i in range(LENGTH - 1):
        chain_graph.add_edge(f"s{i}", f"s{i + 1}")
    chain_graph.add_edge(f"s{LENGTH - 1}", END)

    class FanState(TypedDict):
        done: Annotated[list, operator.add]

    async def split(state):
        return {}

    def spread(state):
        return [Send("work", {"k": k}) for k in range(WIDTH)]

    async def work(item):
        return {"done": [1]}

    async def gather(state):
        return {}

    fan_graph = StateGraph(FanState)
    fan_graph.add_node("split", split)
    fan_graph.add_node("work", work)
    fan_graph.add_node("gather", gather)
    fan_graph.add_edge(START, "split")
    fan_graph.add_conditional_edges("split", spread, ["work"])
    fan_graph.add_edge("work", "gather")
    fan_graph.add_edge("gather", END)
    config = {"recursion_limit": 10 * LENGTH}
    return (chain_graph.compile(), {"value": -1}, config, lambda out: out["value"] == LENGTH - 1), (
        fan_graph.compile(),
        {"done": []},
        config,
        lambda out: len(out["done"]) == WIDTH,
    )


async def langgraph_seconds(graph, start, config, check):
    async def once():
        out = await graph.ainvoke(start, config=config)
        assert check(out)

    return await best_of(once, runs=2)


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
    # A run's own cost (start, hand-offs, end) beside the per-step figures: it is what the shortest chain carries.
    workflow, expected = chain(True, 1)
    seconds = await travik_seconds(workflow, expected, runs=200)
    print(f"a one-step run:       {seconds * 1e6:6.1f} us (best of 200)")
    per_step = {}
    for length in SCALING:
        workflow, expected = chain(True, length)
        seconds = await travik_seconds(workflow, expected, runs=1 if length > 10_000 else 3)
        per_step[length] = seconds / length
    # Flat means every length within 20 % of the 1,000-step figure.
    for length in SCALING:
        print(f"async chain of {length:>7}: {per_step[length] * 1e6:6.1f} us/step, "
              f"{per_step[length] / per_step[1_000]:5.2f}x the 1,000-step figure")
    graphs = langgraph_workflows()
    if graphs is None:
        print("langgraph is not installed: no comparison")
    else:
        for label, (graph, start, config, check), steps in (
            ("async chain", graphs[0], LENGTH),
            ("async fan-out", graphs[1], WIDTH + 2),
        ):
            seconds = await langgraph_seconds(graph, start, config, check)
            per_step = seconds / steps
            print(f"{label:<14} langgraph: {per_step * 1e6:8.1f} us/step; travik uses "
                  f"{per_step / ours[label]:5.1f}x fewer us per step")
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
