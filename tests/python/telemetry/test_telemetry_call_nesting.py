"""Where a model call's span sits in a trace, as the exporters see it from outside: under the span current where the
call was made (its step's, through every way a step runs, a nested run and a sub-workflow), never under a
neighbour's, and a root of its own outside any run. Each scenario runs in a child interpreter, since exporters are
process-wide; the spans are read by a loopback OTLP collector and by a loopback mock of the Langfuse ingestion
endpoint."""
import collections
import textwrap

import pytest
from child_python import run_child
from trace_chains import (assert_otlp_roots_are_traces_of_their_own, counted, langfuse_generation_chains,
                          otlp_call_chains, serve_langfuse_ingestion)

CHAT = "/v1/chat/completions"
STREAM_CHAT = "/s/v1/chat/completions"

# Every way a call is made from Python: each scenario is one workflow (or none), with one call per step that calls.
CALLS = """
    import asyncio, travik
    from travik import (ChatMessage, CompletionModel, Event, ProviderOptions, StartEvent, StopEvent,
                        SubWorkflowStep, Workflow, WorkflowBuilder, step)

    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{url}/v1"))
    streaming = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{url}/s/v1"))
    traced = travik.wrap_with_tracing(model, "openai")
    HELLO = [ChatMessage.user("hello")]

    async def ask():
        return (await model.complete(HELLO)).content

    @step
    async def in_async(ctx, ev: StartEvent):
        return StopEvent(result=await ask())

    @step
    def in_plain(ctx, ev: StartEvent):
        # A plain step runs on a thread of its own: its calls go through a loop of that thread.
        return StopEvent(result=asyncio.run(ask()))

    @step
    async def in_thread(ctx, ev: StartEvent):
        # asyncio.to_thread hands the step's context to the thread.
        return StopEvent(result=await asyncio.to_thread(lambda: asyncio.run(ask())))

    @step
    async def after_await(ctx, ev: StartEvent):
        await asyncio.sleep(0)
        return StopEvent(result=await ask())

    @step
    async def in_task(ctx, ev: StartEvent):
        return StopEvent(result=await asyncio.create_task(ask()))

    @step
    async def via_tracing(ctx, ev: StartEvent):
        return StopEvent(result=(await traced.complete(HELLO)).content)

    @step
    async def iterating(ctx, ev: StartEvent):
        return StopEvent(result="".join([c.get("delta", "") async for c in streaming.stream(HELLO)]))

    @step
    async def with_callback(ctx, ev: StartEvent):
        pieces = []
        await streaming.stream(HELLO, on_chunk=lambda c: pieces.append(c.get("delta", "")))
        return StopEvent(result="".join(pieces))

    @step
    async def inner_step(ctx, ev: StartEvent):
        return StopEvent(result=await ask())

    @step
    async def outer_step(ctx, ev: StartEvent):
        inner = await (await Workflow("inner", [inner_step]).run()).result()
        return StopEvent(result=inner.result)

    @step
    async def child_step(ctx, ev):
        return StopEvent(result=await ask())

    @step
    async def to_child(ctx, ev: StartEvent):
        return Event("ToChild")

    @step(accepts=["child::output"])
    async def from_child(ctx, ev):
        return StopEvent(result=ev.to_dict())

    # Three steps take the start at once; each calls once the three have arrived, so the calls overlap.
    arrived, all_in, answered = [0], asyncio.Event(), []

    def fan_step(name):
        async def body(ctx, ev: StartEvent):
            arrived[0] += 1
            if arrived[0] == 3:
                all_in.set()
            await all_in.wait()
            answered.append(await ask())
            return StopEvent(result=len(answered)) if len(answered) == 3 else None
        body.__name__ = name
        return step(body)

    async def run(workflow):
        return (await (await workflow.run()).result()).result

    async def main():
        for name, steps in (("async", [in_async]), ("plain", [in_plain]), ("thread", [in_thread]),
                            ("resumed", [after_await]), ("task", [in_task]), ("tracing", [via_tracing]),
                            ("iterating", [iterating]), ("callback", [with_callback]), ("outer", [outer_step]),
                            ("fan", [fan_step("fan1"), fan_step("fan2"), fan_step("fan3")])):
            print(name, await run(Workflow(name, steps)))
        child = SubWorkflowStep("child", ["ToChild"], [], Workflow("childflow", [child_step]))
        parent = WorkflowBuilder("parent").step(to_child).step(from_child).add_subworkflow_step(child).build()
        print("parent", await run(parent))
        print("alone", await ask())
        print("alone", await asyncio.gather(ask(), ask()))

    asyncio.run(main())
"""

# What each call hangs under, innermost first, as "kind:name" of its step and run spans; () for a root.
EXPECTED = collections.Counter({
    ("step:in_async", "run:async"): 1,
    ("step:in_plain", "run:plain"): 1,
    ("step:in_thread", "run:thread"): 1,
    ("step:after_await", "run:resumed"): 1,
    ("step:in_task", "run:task"): 1,
    ("step:via_tracing", "run:tracing"): 1,
    ("step:iterating", "run:iterating"): 1,
    ("step:with_callback", "run:callback"): 1,
    ("step:inner_step", "run:inner", "step:outer_step", "run:outer"): 1,
    ("step:child_step", "run:childflow", "subworkflow:child", "run:parent"): 1,
    ("step:fan1", "run:fan"): 1,
    ("step:fan2", "run:fan"): 1,
    ("step:fan3", "run:fan"): 1,
    (): 3,
})
STREAMED = {("step:iterating", "run:iterating"), ("step:with_callback", "run:callback")}


def serve_chat(mock_http):
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "hi"})
    mock_http.add_route(STREAM_CHAT, build="openai_wire.chat_stream", args={"pieces": ["h", "i"]})


def child_code(prelude, url):
    return textwrap.dedent(prelude) + textwrap.dedent(CALLS.format(url=url))


def check_answers(stdout):
    lines = stdout.splitlines()
    assert lines[:-2] == [f"{name} hi" for name in ("async", "plain", "thread", "resumed", "task", "tracing",
                                                    "iterating", "callback", "outer")] + ["fan 3", "parent hi"]
    assert lines[-2:] == ["alone hi", "alone ['hi', 'hi']"]


def test_otlp_calls_hang_under_the_span_current_where_they_were_made(mock_http):
    pytest.importorskip("grpc")
    pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    from otlp_collector import OtlpCollector

    serve_chat(mock_http)
    with OtlpCollector() as collector:
        done = run_child(child_code(f"""
            import travik
            from travik import OtlpConfig
            travik.init_otlp(OtlpConfig(endpoint="{collector.url}", service_name="svc-calls"))
        """, mock_http.url), {"NO_COLOR": "1"})
        spans = collector.spans()
    check_answers(done.stdout)
    kinds = {"workflow.step": "step", "workflow.subworkflow": "subworkflow", "workflow.run": "run",
             "llm.complete": "call", "llm.stream": "call"}
    chains = otlp_call_chains(spans, kinds)
    for call, chain in chains:
        assert call.name == ("llm.stream" if chain in STREAMED else "llm.complete"), chain
    assert counted(chains) == EXPECTED
    assert_otlp_roots_are_traces_of_their_own(spans, 3)


def test_langfuse_generations_carry_their_steps_trace_and_observation(mock_http):
    serve_langfuse_ingestion(mock_http)
    serve_chat(mock_http)
    done = run_child(child_code(f"""
        import travik
        from travik import LangfuseConfig
        travik.init_langfuse(LangfuseConfig("pk", "sk", host="{mock_http.url}", flush_interval_ms=600000))
    """, mock_http.url))
    check_answers(done.stdout)
    chains = counted(langfuse_generation_chains(mock_http)[0])
    # A run is a trace of its own there: a chain ends at the first run.
    expected = collections.Counter()
    for chain, count in EXPECTED.items():
        ends = next((i for i, c in enumerate(chain) if c.startswith("run:")), -1)
        expected[chain[:ends + 1]] += count
    assert chains == expected
