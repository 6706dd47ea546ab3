"""Per-stage cost of Python pipelines: 100 trivial sequential stages, and one parallel stage of width 100.

Each stage runs a one-step workflow that adds 1 to its input. Beside the pipeline figures: the same workflow run
100 times directly from Python (each awaited on the loop), as the floor a stage stands on, and, when `haystack` imports, a haystack-ai
pipeline of 100 trivial components in a chain and in a fan-out of 100, printed as a ratio. haystack-ai is no
dependency of this project; install it somewhere of its own for the comparison, e.g.
    pip install --target /tmp/haystack_bench haystack-ai
    PYTHONPATH=build/dev/python:/tmp/haystack_bench python bench/pipeline_python_bench.py

Run after a build: PYTHONPATH=build/dev/python python bench/pipeline_python_bench.py
"""
import asyncio
import time

from travik import ParallelStage, PipelineBuilder, Stage, StartEvent, StopEvent, Workflow, step

WIDTH = 100
RUNS = 5


def increment(name):
    @step
    async def run(ctx, ev: StartEvent):
        data = ev.to_dict()
        return StopEvent(result={"n": data["n"] + 1})

    return Workflow(name, [run])


def chain_pipeline():
    builder = PipelineBuilder("chain")
    for i in range(WIDTH):
        builder.stage(Stage(f"s{i}", increment(f"w{i}")))
    return builder.build()


def fan_pipeline():
    branches = [Stage(f"b{i}", increment(f"w{i}")) for i in range(WIDTH)]
    return PipelineBuilder("fan").parallel(ParallelStage("fan", branches)).build()


async def best_of(run_once):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        await run_once()
        best = min(best, time.perf_counter() - start)
    return best


async def travik_figures():
    chain, fan, workflow = chain_pipeline(), fan_pipeline(), increment("direct")

    async def run_chain():
        result = await (await chain.start(n=0)).result()
        assert result.final_output == {"n": WIDTH}

    async def run_fan():
        result = await (await fan.start(n=0)).result()
        assert len(result.final_output) == WIDTH

    async def run_direct():
        for _ in range(WIDTH):
            await (await workflow.run(n=0)).result()

    return {"chain": await best_of(run_chain), "fan": await best_of(run_fan), "direct": await best_of(run_direct)}


def haystack_figures():
    try:
        from haystack import Pipeline, component
    except ImportError:
        return None

    @component
    class Increment:
        @component.output_types(n=int)
        def run(self, n: int):
            return {"n": n + 1}

    chain = Pipeline()
    for i in range(WIDTH):
        chain.add_component(f"c{i}", Increment())
        if i:
            chain.connect(f"c{i - 1}.n", f"c{i}.n")
    fan = Pipeline()
    fan.add_component("source", Increment())
    for i in range(WIDTH):
        fan.add_component(f"b{i}", Increment())
        fan.connect("source.n", f"b{i}.n")

    def best(run_once):
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            run_once()
            times.append(time.perf_counter() - start)
        return min(times)

    return {
        "chain": best(lambda: chain.run({"c0": {"n": 0}})),
        "fan": best(lambda: fan.run({"source": {"n": -1}})),
    }


def per_stage(seconds):
    return seconds / WIDTH * 1e6


def main():
    ours = asyncio.run(travik_figures())
    print(f"travik sequential, {WIDTH} stages:        {per_stage(ours['chain']):8.1f} us/stage")
    print(f"travik parallel, width {WIDTH}:           {per_stage(ours['fan']):8.1f} us/branch")
    print(f"travik workflow run directly, x{WIDTH}:   {per_stage(ours['direct']):8.1f} us/run")
    print(f"ratio sequential pipeline / direct runs: {ours['chain'] / ours['direct']:5.2f}")
    theirs = haystack_figures()
    if theirs is None:
        print("haystack-ai not importable: comparison skipped")
        return
    print(f"haystack-ai chain, {WIDTH} components:   {per_stage(theirs['chain']):8.1f} us/component")
    print(f"haystack-ai fan-out, width {WIDTH}:       {per_stage(theirs['fan']):8.1f} us/component")
    print(f"ratio travik / haystack-ai, sequential: {ours['chain'] / theirs['chain']:6.2f}")
    print(f"ratio travik / haystack-ai, parallel:   {ours['fan'] / theirs['fan']:6.2f}")


if __name__ == "__main__":
    main()
