"""The agent loop and batch completion from Python, against one instant local server in a child process (so the
CPU counted is the client's):

- agent overhead per iteration: an agent whose every iteration calls one plain Python tool, against the bare
  `await model.complete(...)` calls of the same count (wall time and CPU per iteration, and the difference);
- the same with an in-process scripted model (a CompletionModel subclass), where the model costs nearly nothing,
  so the figure is the loop, the tool hand-off and the conversions alone;
- the same over HTTP for a run that the model answers at once;
- batch throughput: 1,000 completions at concurrency 64 through `complete_batch`, beside 1,000 awaited
  `complete` calls gathered 64 at a time.

Prints figures and ratios; asserts nothing.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/agent_python_bench.py
"""
import asyncio
import pathlib
import resource
import sys
import time

from travik import (AgentConfig, ChatMessage, CompletionModel, ProviderOptions, ToolDef, complete_batch, run_agent,
                    run_agent_with_callback)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from instant_openai import InstantOpenAiServer  # noqa: E402

ITERATIONS = 20  # tool-calling iterations per agent run
RUNS = 50
BATCH = 1_000
CONCURRENCY = 64

TOOL = ToolDef(name="noop", description="Does nothing.", parameters={"type": "object", "properties": {}},
               handler=lambda args: "ok")
USER = [ChatMessage.user("go")]
TOOL_CALL = {"model": "scripted", "content": None,
             "tool_calls": [{"id": "c", "name": "noop", "arguments": {}}]}


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Scripted(CompletionModel):
    """Asks for the tool `ITERATIONS` times per run, then answers."""

    def __init__(self):
        super().__init__(model_id="scripted")
        self.count = 0

    async def complete(self, messages, options=None):
        self.count += 1
        if self.count % (ITERATIONS + 1) == 0:
            return {"model": "scripted", "content": "done"}
        return TOOL_CALL


class Timer:
    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), cpu()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, cpu() - self.cpu


async def bare_calls(model, count):
    for _ in range(count):
        await model.complete(USER)


async def agent_runs(model, runs, callback=None):
    for _ in range(runs):
        if callback is None:
            await run_agent(model, USER, tools=[TOOL], max_iterations=ITERATIONS + 1)
        else:
            await run_agent_with_callback(model, USER, tools=[TOOL], config=AgentConfig(max_iterations=ITERATIONS + 1),
                                          callback=callback)


def per_iteration(timer, iterations):
    return timer.wall / iterations * 1e6, timer.cpu / iterations * 1e6


async def scripted_figures():
    iterations = RUNS * (ITERATIONS + 1)
    model = Scripted()
    with Timer() as bare:  # the subclass reached from native code, as the loop reaches it: a batch of one
        for _ in range(iterations):
            await complete_batch(model, [USER])
    with Timer() as agent:
        await agent_runs(Scripted(), RUNS)
    with Timer() as with_callback:
        await agent_runs(Scripted(), RUNS, callback=lambda event: None)
    b, a, c = (per_iteration(t, iterations) for t in (bare, agent, with_callback))
    print(f"scripted model: bare native call (complete_batch of one) {b[0]:.0f} us wall / {b[1]:.0f} us CPU per call")
    print(f"  agent iteration {a[0]:.0f} us wall / {a[1]:.0f} us CPU (overhead {a[0] - b[0]:.0f} us wall, "
          f"{a[1] - b[1]:.0f} us CPU per iteration; tool call included)")
    print(f"  with a plain callback {c[0]:.0f} us wall / {c[1]:.0f} us CPU per iteration (3 events each)")


async def http_figures(url):
    iterations = RUNS * (ITERATIONS + 1)
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-bench", base_url=url + "/v1"))
    await bare_calls(model, 50)  # warm the connection
    with Timer() as bare:
        await bare_calls(model, iterations)
    print(f"instant HTTP model: bare complete {bare.wall / iterations * 1e6:.0f} us wall / "
          f"{bare.cpu / iterations * 1e6:.0f} us CPU per call")
    return model


async def answer_at_once_http_figures(model):
    """The instant server answers without tool calls: one agent run is one completion plus the loop around it."""
    count = RUNS * 10
    with Timer() as bare:
        await bare_calls(model, count)
    with Timer() as agent:
        for _ in range(count):
            await run_agent(model, USER, tools=[TOOL])
    b, a = per_iteration(bare, count), per_iteration(agent, count)
    print(f"  agent run answered at once {a[0]:.0f} us wall / {a[1]:.0f} us CPU (overhead {a[0] - b[0]:.0f} us wall, "
          f"{a[1] - b[1]:.0f} us CPU per iteration)")


async def batch_figures(model):
    conversations = [[ChatMessage.user(f"q{i}")] for i in range(BATCH)]
    with Timer() as batch:
        result = await complete_batch(model, conversations, concurrency=CONCURRENCY)
    assert result.success_count == BATCH, result.errors[:3]
    semaphore = asyncio.Semaphore(CONCURRENCY)

    async def one(messages):
        async with semaphore:
            return await model.complete(messages)

    with Timer() as gathered:
        await asyncio.gather(*(one(m) for m in conversations))
    print(f"batch of {BATCH} at concurrency {CONCURRENCY}: complete_batch {BATCH / batch.wall:.0f} completions/s "
          f"({batch.cpu / BATCH * 1e6:.0f} us CPU each); gathered complete() {BATCH / gathered.wall:.0f}/s "
          f"({gathered.cpu / BATCH * 1e6:.0f} us CPU each); ratio {gathered.wall / batch.wall:.2f}x")


def main() -> None:
    asyncio.run(scripted_figures())
    with InstantOpenAiServer() as server:
        model = asyncio.run(http_figures(server.url))
        asyncio.run(answer_at_once_http_figures(model))
        asyncio.run(batch_figures(model))


if __name__ == "__main__":
    main()
