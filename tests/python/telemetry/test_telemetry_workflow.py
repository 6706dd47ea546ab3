"""Workflow runs as the exporters see them: the run becomes a Langfuse trace with its steps as spans, and an OTLP
trace whose step spans hang under the run's span, with the step's outcome as status. Each scenario runs in a child
interpreter, since exporters are process-wide; what they send is read by a loopback mock ingestion endpoint and by
a loopback collector decoded with the OpenTelemetry protocol messages."""
import json
import textwrap

import pytest
from child_python import run_child

INGESTION = "/api/public/ingestion"

# Two runs: one that succeeds through two steps, one whose only step fails. Prints both run ids.
RUNS = """
    import asyncio, travik
    from travik import Event, StartEvent, StopEvent, Workflow, step

    @step
    async def parse(ctx, ev: StartEvent):
        return Event("Parsed", run_id=ctx.run_id())

    @step(accepts=["Parsed"])
    async def finish(ctx, ev):
        return StopEvent(result=ev.run_id)

    @step
    async def boom(ctx, ev: StartEvent):
        ctx.set("run_id", ctx.run_id())
        raise ValueError("no luck")

    async def main():
        ok = await (await Workflow("flow", [parse, finish]).run()).result()
        failing = Workflow("broken", [boom])
        try:
            await (await failing.run()).result()
        except Exception as e:
            print("failed:", e)
        print("ok-run", ok.result)

    asyncio.run(main())
"""


def ok_run_id(stdout):
    [line] = [line for line in stdout.splitlines() if line.startswith("ok-run ")]
    return line.split()[1]


def test_langfuse_receives_the_run_as_a_trace_with_its_steps(mock_http):
    mock_http.add_route(INGESTION, status=207, body='{"successes":[],"errors":[]}',
                        headers=[["Content-Type", "application/json"]])
    done = run_child(textwrap.dedent(f"""
        import travik
        from travik import LangfuseConfig
        travik.init_langfuse(LangfuseConfig("pk", "sk", host="{mock_http.url}", flush_interval_ms=600000))
    """) + textwrap.dedent(RUNS))
    run_id = ok_run_id(done.stdout)
    events = [event for request in mock_http.requests_to(INGESTION) for event in json.loads(request["body"])["batch"]]
    # Event spans and sub-workflow spans are not exported; runs are traces, steps are spans.
    assert sorted(e["type"] for e in events) == ["span-create"] * 3 + ["trace-create"] * 2
    traces = {e["body"]["name"]: e["body"] for e in events if e["type"] == "trace-create"}
    assert traces["flow"]["id"] == run_id
    assert traces["flow"]["metadata"] == {"workflow_name": "flow", "run_id": run_id}
    spans = {e["body"]["name"]: e["body"] for e in events if e["type"] == "span-create"}
    for name, event_type in (("parse", "travik::StartEvent"), ("finish", "Parsed")):
        span = spans[name]
        assert (span["traceId"], span["parentObservationId"], span["level"]) == (run_id, run_id, "DEFAULT")
        metadata = dict(span["metadata"])
        assert isinstance(metadata.pop("duration_ms"), int)
        assert metadata == {"step_name": name, "event_type": event_type, "otel.status_code": "OK"}
        assert span["startTime"] <= span["endTime"]
    broken = traces["broken"]
    assert spans["boom"]["traceId"] == broken["id"] == broken["metadata"]["run_id"] != run_id
    assert spans["boom"]["level"] == "ERROR"
    assert spans["boom"]["metadata"]["otel.status_code"] == "ERROR"


def test_otlp_receives_the_run_span_with_its_step_spans():
    pytest.importorskip("grpc")
    pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    from otlp_collector import OtlpCollector, attributes

    with OtlpCollector() as collector:
        done = run_child(textwrap.dedent(f"""
            import travik
            from travik import OtlpConfig
            travik.init_otlp(OtlpConfig(endpoint="{collector.url}", service_name="svc-wf"))
        """) + textwrap.dedent(RUNS), {"NO_COLOR": "1"})
        spans = collector.spans()
    run_id = ok_run_id(done.stdout)
    # INFO spans only under the default filter: no "workflow.event".
    assert sorted(s.name for s in spans) == ["workflow.run"] * 2 + ["workflow.step"] * 3
    runs = {attributes(s)["workflow_name"]: s for s in spans if s.name == "workflow.run"}
    assert attributes(runs["flow"]) == {"workflow_name": "flow", "run_id": run_id}
    assert runs["flow"].parent_span_id == b"" and runs["flow"].trace_id != runs["broken"].trace_id
    steps = {attributes(s)["step_name"]: s for s in spans if s.name == "workflow.step"}
    for name, run_name, event_type, status in (("parse", "flow", "travik::StartEvent", 1),
                                               ("finish", "flow", "Parsed", 1),
                                               ("boom", "broken", "travik::StartEvent", 2)):
        step, run = steps[name], runs[run_name]
        assert (step.trace_id, step.parent_span_id) == (run.trace_id, run.span_id)
        assert step.status.code == status  # STATUS_CODE_OK, STATUS_CODE_ERROR
        values = attributes(step)
        assert isinstance(values.pop("duration_ms"), int)
        assert values == {"step_name": name, "event_type": event_type}
        assert run.start_time_unix_nano <= step.start_time_unix_nano <= step.end_time_unix_nano
    # The failing step's record reaches the console.
    [record] = [line for line in done.stderr.splitlines() if "step failed" in line]
    assert "ERROR" in record and "travik_core::event_loop: step failed step=boom error=" in record


def test_prometheus_exposition_stays_empty_after_runs():
    # The library records no metric of its own: runs leave the scrape empty (only what the process records
    # through the metrics facade is served).
    parser = pytest.importorskip("prometheus_client.parser")
    done = run_child(textwrap.dedent("""
        import socket, urllib.request, travik
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        travik.init_prometheus(port)
    """) + textwrap.dedent(RUNS) + textwrap.dedent("""
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
            print("#scrape" + reply.read().decode(), end="")
    """))
    _, _, text = done.stdout.partition("#scrape")
    assert list(parser.text_string_to_metric_families(text)) == [] and text == ""
