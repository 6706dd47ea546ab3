"""Spans a model call opens after its first wait, as the exporters see them from outside: a retry's next attempt, a
fallback's next candidate (whole and streamed), the agent loop's later turns and a call made by Python middleware
(reached at once or after a wait) sit under the span current where the outer call was made (its step's), concurrent
calls each under their own step, and such calls made outside any span stay roots. Each scenario runs in a child
interpreter, since exporters are process-wide; the spans are read by a loopback OTLP collector and by a loopback mock
of the Langfuse ingestion endpoint."""
import collections
import textwrap

import pytest
from child_python import run_child
from trace_chains import (assert_otlp_roots_are_traces_of_their_own, counted, langfuse_generation_chains,
                          otlp_call_chains, serve_langfuse_ingestion)

FLAKY = ("retried", "fan1", "fan2", "fan3", "alone")

CALLS = """
    import asyncio, travik
    from travik import (ChatMessage, CompletionModel, Middleware, MiddlewareStack, ProviderOptions, RetryConfig,
                        StartEvent, StopEvent, ToolDef, Workflow, run_agent, step)

    def openai(prefix):
        return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{url}" + prefix + "/v1"))

    HELLO = [ChatMessage.user("hello")]
    NO_WAIT = RetryConfig(initial_delay_ms=0, max_delay_ms=0, jitter=False)
    model = openai("")
    # Each answers 500 once, then "hi": the answer comes from the second attempt.
    flaky = {{name: openai("/" + name).with_retry(NO_WAIT) for name in {flaky!r}}}
    fallback = CompletionModel.with_fallback([openai("/broken"), model])
    stream_fallback = CompletionModel.with_fallback([openai("/broken"), openai("/s")])
    INTEGER = {{"type": "integer"}}
    ADD = ToolDef(name="add", description="Add two integers.", handler=lambda args: args["a"] + args["b"],
                  parameters={{"type": "object", "properties": {{"a": INTEGER, "b": INTEGER}}}})

    class Passthrough(Middleware):
        async def apply(self, model, messages, options=None):
            await asyncio.sleep(0)
            return await model.complete(messages, options)

    layered = MiddlewareStack().layer(Passthrough()).apply(model)
    # The middleware is reached from a native task after the first candidate's wait, on a worker.
    layered_fallback = CompletionModel.with_fallback([openai("/broken"), layered])
    # The inner call records into the tracing span current at the middleware, as under a native layer: one span.
    traced_layered = travik.wrap_with_tracing(layered, "openai")

    @step
    async def retried(ctx, ev: StartEvent):
        return StopEvent(result=(await flaky["retried"].complete(HELLO)).content)

    @step
    async def fell_back(ctx, ev: StartEvent):
        return StopEvent(result=(await fallback.complete(HELLO)).content)

    @step
    async def streamed(ctx, ev: StartEvent):
        return StopEvent(result="".join([c.get("delta", "") async for c in stream_fallback.stream(HELLO)]))

    @step
    async def traced(ctx, ev: StartEvent):
        return StopEvent(result=(await traced_layered.complete(HELLO)).content)

    @step
    async def agent(ctx, ev: StartEvent):
        return StopEvent(result=(await run_agent(openai("/agent"), HELLO, tools=[ADD])).response.content)

    # Three steps take the start at once; each calls once the three have arrived, so the calls overlap.
    def fanned(name, call):
        arrived, all_in, answered = [0], asyncio.Event(), []
        def fan_step(index):
            async def body(ctx, ev: StartEvent):
                arrived[0] += 1
                if arrived[0] == 3:
                    all_in.set()
                await all_in.wait()
                answered.append((await call(index)).content)
                return StopEvent(result=answered) if len(answered) == 3 else None
            body.__name__ = f"{{name}}{{index}}"
            return step(body)
        return Workflow(name, [fan_step(1), fan_step(2), fan_step(3)])

    async def run(workflow):
        return (await (await workflow.run()).result()).result

    async def main():
        for name, steps in (("retried", [retried]), ("fell_back", [fell_back]), ("streamed", [streamed]),
                            ("traced", [traced]), ("agent", [agent])):
            print(name, await run(Workflow(name, steps)))
        print("fan", await run(fanned("fan", lambda i: flaky[f"fan{{i}}"].complete(HELLO))))
        print("mw", await run(fanned("mw", lambda i: layered.complete(HELLO))))
        print("mwfb", await run(fanned("mwfb", lambda i: layered_fallback.complete(HELLO))))
        print("alone", (await flaky["alone"].complete(HELLO)).content, (await layered.complete(HELLO)).content)

    asyncio.run(main())
"""

# What each call's span hangs under, innermost first, as "kind:name" of its step and run spans; () for a root.
EXPECTED = collections.Counter({
    ("step:retried", "run:retried"): 2,
    ("step:fell_back", "run:fell_back"): 2,
    ("step:streamed", "run:streamed"): 2,
    ("step:traced", "run:traced"): 1,
    ("step:agent", "run:agent"): 2,
    ("step:fan1", "run:fan"): 2,
    ("step:fan2", "run:fan"): 2,
    ("step:fan3", "run:fan"): 2,
    ("step:mw1", "run:mw"): 1,
    ("step:mw2", "run:mw"): 1,
    ("step:mw3", "run:mw"): 1,
    ("step:mwfb1", "run:mwfb"): 2,
    ("step:mwfb2", "run:mwfb"): 2,
    ("step:mwfb3", "run:mwfb"): 2,
    (): 3,
})
STREAMED = ("step:streamed", "run:streamed")


def serve(mock_http):
    for name in FLAKY:
        mock_http.add_route(f"/{name}/v1/chat/completions", build="openai_wire.error", args={"status": 500}, times=1)
        mock_http.add_route(f"/{name}/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi"})
    mock_http.add_route("/broken/v1/chat/completions", build="openai_wire.error", args={"status": 503})
    mock_http.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi"})
    mock_http.add_route("/s/v1/chat/completions", build="openai_wire.chat_stream", args={"pieces": ["h", "i"]})
    mock_http.add_route("/agent/v1/chat/completions", build="openai_wire.chat_completion", times=1,
                        args={"content": None, "tool_calls": [{"name": "add", "arguments": {"a": 2, "b": 3}}]})
    mock_http.add_route("/agent/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi"})


def child_code(prelude, url):
    return textwrap.dedent(prelude) + textwrap.dedent(CALLS.format(url=url, flaky=FLAKY))


def check_answers(stdout):
    assert stdout.splitlines() == ["retried hi", "fell_back hi", "streamed hi", "traced hi", "agent hi",
                                   "fan ['hi', 'hi', 'hi']", "mw ['hi', 'hi', 'hi']", "mwfb ['hi', 'hi', 'hi']",
                                   "alone hi hi"]


def test_otlp_later_spans_hang_under_the_span_current_at_the_call(mock_http):
    pytest.importorskip("grpc")
    pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    from otlp_collector import OtlpCollector

    serve(mock_http)
    with OtlpCollector() as collector:
        done = run_child(child_code(f"""
            import travik
            from travik import OtlpConfig
            travik.init_otlp(OtlpConfig(endpoint="{collector.url}", service_name="svc-later"))
        """, mock_http.url), {"NO_COLOR": "1"})
        spans = collector.spans()
    check_answers(done.stdout)
    kinds = {"workflow.step": "step", "workflow.run": "run", "llm.complete": "call", "llm.stream": "call"}
    chains = otlp_call_chains(spans, kinds)
    assert counted(chains) == EXPECTED
    assert {(call.name, chain == STREAMED) for call, chain in chains} == {("llm.complete", False),
                                                                        ("llm.stream", True)}
    assert_otlp_roots_are_traces_of_their_own(spans, 3)


def test_langfuse_later_generations_carry_their_steps_trace_and_observation(mock_http):
    serve_langfuse_ingestion(mock_http)
    serve(mock_http)
    done = run_child(child_code(f"""
        import travik
        from travik import LangfuseConfig
        travik.init_langfuse(LangfuseConfig("pk", "sk", host="{mock_http.url}", flush_interval_ms=600000))
    """, mock_http.url))
    check_answers(done.stdout)
    chains, run_traces = langfuse_generation_chains(mock_http)
    assert counted(chains) == EXPECTED
    # A root generation is in no run's trace.
    roots = [g["traceId"] for g, chain in chains if not chain]
    assert len(roots) == 3 and not set(roots) & run_traces
