"""Tracing overhead from Python, per completion and per workflow step, side by side: sequential completions
against an instant loopback server, and runs of a chain of Python steps, untraced, traced with no exporter, and
with the Langfuse or the OTLP exporter on. Each case runs in a child interpreter, since exporters are
process-wide; the cases take turns for a few rounds and the median of each is shown, because a single run on a
shared machine drifts by more than the overhead being measured. Workflows have no tracing decorator: their
"untraced" and "traced" rows both run with no exporter.

Run after a build: PYTHONPATH=build/dev/python python bench/telemetry_python_bench.py
"""
import os
import socket
import statistics
import subprocess
import sys
import textwrap
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from instant_openai import InstantOpenAiServer  # noqa: E402
from mock_http import MockHttpServer  # noqa: E402

CALLS = 2_000
STEPS = 100
RUNS = 20
ROUNDS = 3
CASES = ("untraced", "traced", "langfuse", "otlp")

CHILD = """
    import asyncio, time, travik
    from travik import (ChatMessage, CompletionModel, Event, LangfuseConfig, OtlpConfig, ProviderOptions, StopEvent,
                        Workflow, step)
    case = {case!r}
    if case == "langfuse":
        travik.init_langfuse(LangfuseConfig("pk", "sk", host={langfuse!r}))
    elif case == "otlp":
        travik.init_otlp(OtlpConfig(endpoint={otlp!r}, service_name="bench"))
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk", base_url={url!r} + "/v1"))
    if case != "untraced":
        model = travik.wrap_with_tracing(model, "openai")
    messages = [ChatMessage.user("hi")]

    def link(i, last):
        async def body(ctx, ev):
            return StopEvent(result=i) if last else Event(f"E{{i + 1}}")
        body.__name__ = f"s{{i}}"
        return step(accepts=["travik::StartEvent" if i == 0 else f"E{{i}}"])(body)

    chain = Workflow("chain", [link(i, i == {steps} - 1) for i in range({steps})])

    async def per_completion():
        for _ in range(200):
            await model.complete(messages)
        start = time.perf_counter()
        for _ in range({calls}):
            await model.complete(messages)
        return (time.perf_counter() - start) / {calls}

    async def per_step():
        await (await chain.run()).result()
        start = time.perf_counter()
        for _ in range({runs}):
            await (await chain.run()).result()
        return (time.perf_counter() - start) / ({runs} * {steps})

    async def main():
        return await per_completion(), await per_step()

    completion, workflow_step = asyncio.run(main())
    print(completion * 1e6, workflow_step * 1e6)
"""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    env = dict(os.environ, NO_COLOR="1")
    env.pop("TRAVIK_LOG", None)
    with InstantOpenAiServer() as server, MockHttpServer() as langfuse:
        langfuse.add_route("/api/public/ingestion", status=207, body='{"successes":[],"errors":[]}')
        samples = {case: [] for case in CASES}
        for _ in range(ROUNDS):
            for case in CASES:
                code = CHILD.format(case=case, langfuse=langfuse.url, otlp=f"http://127.0.0.1:{closed_port()}",
                                    url=server.url, calls=CALLS, steps=STEPS, runs=RUNS)
                done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                                      text=True, timeout=600)
                if done.returncode != 0:
                    print(case, "failed:", done.stderr[-2000:])
                    continue
                samples[case].append(tuple(float(v) for v in done.stdout.split()[-2:]))
        medians = {case: (statistics.median(s[0] for s in runs), statistics.median(s[1] for s in runs))
                   for case, runs in samples.items() if runs}
        base = medians.get("untraced")
        print(f"{'':>9}  {'per completion':>24}  {'per workflow step':>24}")
        for case, values in medians.items():
            cells = []
            for idx, micros in enumerate(values):
                extra = f"({micros - base[idx]:+.1f})" if base is not None and case != "untraced" else ""
                cells.append(f"{micros:8.1f} µs {extra:>12}")
            print(f"{case:>9}  {cells[0]:>24}  {cells[1]:>24}")
        print(f"median of {ROUNDS} rounds; {CALLS} completions and {RUNS} runs of {STEPS} steps per round")


if __name__ == "__main__":
    main()
