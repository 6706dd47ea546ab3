"""Python steps per second: a chain of 1,000 trivial steps and a fan-out of width 1,000, each with `async def`
and with plain `def` steps, and the chains at 100 to 100,000 steps (microseconds per step should stay flat); beside
them the same workflows in LangGraph and `llama-index-workflows` when those packages can be imported (benchmark
peers only, never dependencies: `make bench` installs them into a bench-only environment).

Every comparison is on equal terms: the libraries run in alternating rounds in this one process, each figure is the
median of its rounds, and a ratio divides the time of one whole run of the same workflow shape, shown per chain link
(1,000) or per fanned-out item (1,000) for every library alike.

Run after a build: PYTHONPATH=build/dev/python .venv/bin/python bench/workflow_python_bench.py
With the peers, from the bench-only environment that `make bench` makes:
  PYTHONPATH=build/dev/python build/bench/env/bin/python bench/workflow_python_bench.py
The chains' lengths are alternated too (async, then plain, at each length), and every figure is a median.
"""
import asyncio
import statistics
import time

from travik import Event, StopEvent, Workflow, step

LENGTH = 1_000
WIDTH = 1_000
RUNS = 5  # rounds of each comparison, alternating between the libraries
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


def fan_out(make_async=True):
    done = [0]

    def split(ctx, ev):
        done[0] = 0
        return [Event("Item", k=k) for k in range(WIDTH)]

    def work(ctx, ev):
        return Event("Done")

    def gather(ctx, ev):
        done[0] += 1
        return StopEvent(result=WIDTH) if done[0] == WIDTH else None

    bodies = (split, work, gather)
    if make_async:

        def as_async(body):
            async def run(ctx, ev):
                return body(ctx, ev)

            run.__name__ = body.__name__
            return run

        bodies = tuple(as_async(body) for body in bodies)
    accepts = (["travik::StartEvent"], ["Item"], ["Done"])
    return Workflow("fan", [step(body, accepts=a) for body, a in zip(bodies, accepts)], timeout=600), WIDTH


async def median_of(run_once, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        await run_once()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def travik_seconds(workflow, expected, runs=RUNS):
    async def once():
        result = await (await workflow.run()).result()
        assert result.result == expected

    return await median_of(once, runs)


# ---- the peer: the same workflows in LangGraph ----


def langgraph_workflows():
    """The chain and the fan-out as LangGraph graphs, async and plain, keyed like the cases of main()."""
    try:
        import operator
        from typing import Annotated, TypedDict

        from langgraph.graph import END, START, StateGraph
        from langgraph.types import Send
    except ImportError:
        return None

    class ChainState(TypedDict):
        value: int

    class FanState(TypedDict):
        done: Annotated[list, operator.add]

    def chain_graph(make_async):
        graph = StateGraph(ChainState)
        for i in range(LENGTH):

            def make(i=i):
                if make_async:

                    async def body(state):
                        return {"value": i}

                else:

                    def body(state):
                        return {"value": i}

                return body

            graph.add_node(f"s{i}", make())
        graph.add_edge(START, "s0")
        for i in range(LENGTH - 1):
            graph.add_edge(f"s{i}", f"s{i + 1}")
        graph.add_edge(f"s{LENGTH - 1}", END)
        return graph.compile()

    def fan_graph(make_async):
        def split(state):
            return {}

        def spread(state):
            return [Send("work", {"k": k}) for k in range(WIDTH)]

        def work(item):
            return {"done": [1]}

        def gather(state):
            return {}

        nodes = {"split": split, "work": work, "gather": gather}
        if make_async:

            def as_async(body):
                async def run(state):
                    return body(state)

                return run

            nodes = {name: as_async(body) for name, body in nodes.items()}
        graph = StateGraph(FanState)
        for name, body in nodes.items():
            graph.add_node(name, body)
        graph.add_edge(START, "split")
        graph.add_conditional_edges("split", spread, ["work"])
        graph.add_edge("work", "gather")
        graph.add_edge("gather", END)
        return graph.compile()

    config = {"recursion_limit": 10 * LENGTH}

    def chain_check(out):
        return out["value"] == LENGTH - 1

    def fan_check(out):
        return len(out["done"]) == WIDTH

    def runner(graph, start, check, make_async):
        # Plain nodes run through graph.invoke, as code without an event loop calls them.
        if make_async:

            async def once():
                assert check(await graph.ainvoke(start, config=config))

        else:

            async def once():
                assert check(graph.invoke(start, config=config))

        return once

    return {
        "async chain": runner(chain_graph(True), {"value": -1}, chain_check, True),
        "async fan-out": runner(fan_graph(True), {"done": []}, fan_check, True),
        "plain chain": runner(chain_graph(False), {"value": -1}, chain_check, False),
        "plain fan-out": runner(fan_graph(False), {"done": []}, fan_check, False),
    }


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


def peer_runners():
    classes = peer_workflows()
    if classes is None:
        return None
    chain_class, fan_class = classes

    def runner(workflow_class, expected):
        async def once():
            result = await workflow_class(timeout=600).run()
            assert result == expected, result

        return once

    # The peer's steps are async; it has no plain-step form to compare.
    return {"async chain": runner(chain_class, LENGTH - 1), "async fan-out": runner(fan_class, WIDTH)}


async def seconds_of(once):
    start = time.perf_counter()
    await once()
    return time.perf_counter() - start


async def compare(label, units, runners, rounds=RUNS):
    """One round runs each library once, in turn; the figure of each is the median of its rounds."""
    times = {name: [] for name in runners}
    for _ in range(rounds):
        for name, once in runners.items():
            times[name].append(await seconds_of(once))
    medians = {name: statistics.median(values) for name, values in times.items()}
    ours = medians["travik"]
    line = f"{label:<14} travik: {ours * 1e3:8.1f} ms a run, {ours / units * 1e6:6.1f} us per {UNIT[label]}"
    for name, seconds in medians.items():
        if name != "travik":
            line += f"; {name}: {seconds / units * 1e6:7.1f} us ({seconds / ours:5.1f}x)"
    print(line + f"  [median of {rounds} alternating rounds]", flush=True)
    return ours / units


UNIT = {"async chain": "link", "plain chain": "link", "async fan-out": "item", "plain fan-out": "item"}


def travik_runner(workflow, expected):
    async def once():
        result = await (await workflow.run()).result()
        assert result.result == expected

    return once


async def main():
    cases = {
        "async chain": chain(True),
        "async fan-out": fan_out(True),
        "plain chain": chain(False),
        "plain fan-out": fan_out(False),
    }
    graphs = langgraph_workflows() or {}
    peers = peer_runners() or {}
    if not graphs:
        print("langgraph is not installed: no comparison")
    if not peers:
        print("llama-index-workflows is not installed: no comparison")
    for label, (workflow, expected) in cases.items():
        runners = {"travik": travik_runner(workflow, expected)}
        if label in graphs:
            runners["langgraph"] = graphs[label]
        if label in peers:
            runners["llama-index-workflows"] = peers[label]
        await compare(label, LENGTH if "chain" in label else WIDTH, runners)
    # A run's own cost (start, hand-offs, end) beside the per-step figures: it is what the shortest chain carries.
    workflow, expected = chain(True, 1)
    seconds = await travik_seconds(workflow, expected, runs=200)
    print(f"a one-step run:       {seconds * 1e6:6.1f} us (median of 200)")
    # Flat means every length within 20 % of the 1,000-step figure. Each length is the median of its rounds, the
    # async and plain chains alternating.
    per_step = {}
    for length in SCALING:
        rounds = 1 if length > 10_000 else RUNS
        runners = {}
        for make_async in (True, False):
            workflow, expected = chain(make_async, length)
            runners["async" if make_async else "plain"] = travik_runner(workflow, expected)
        times = {kind: [] for kind in runners}
        for _ in range(rounds):
            for kind, once in runners.items():
                times[kind].append(await seconds_of(once))
        for kind, values in times.items():
            per_step[kind, length] = statistics.median(values) / length
    for kind in ("async", "plain"):
        for length in SCALING:
            print(f"{kind} chain of {length:>7}: {per_step[kind, length] * 1e6:6.1f} us/step, "
                  f"{per_step[kind, length] / per_step[kind, 1_000]:5.2f}x the 1,000-step figure")


if __name__ == "__main__":
    asyncio.run(main())
