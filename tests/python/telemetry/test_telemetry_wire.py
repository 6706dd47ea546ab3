"""OTLP and Prometheus output read by independent parsers: spans sent over gRPC to a loopback collector and
decoded with the OpenTelemetry protocol messages; the scrape text parsed by prometheus_client. Each scenario
runs in a child interpreter, since the exporters are process-wide."""
import json
import socket
import subprocess
import sys
import textwrap
import urllib.request

import pytest
from child_python import run_child
from otlp_collector import OtlpCollector as Collector

grpc = pytest.importorskip("grpc")
trace_service = pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
prometheus_parser = pytest.importorskip("prometheus_client.parser")


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.close()


def attributes(span):
    out = {}
    for kv in span.attributes:
        kind = kv.value.WhichOneof("value")
        out[kv.key] = getattr(kv.value, kind)
    return out


def emit_to(collector, env_extra=None):
    return run_child(f"""
        import _travik_testing as t
        t.otlp_install("http://127.0.0.1:{collector.port}", "svc-a")
        t.otlp_emit_sample()
        assert t.otlp_flush(10000)
        t.otlp_shutdown(10000)
    """, env_extra)


def test_otlp_spans_decode_with_the_protocol_messages(collector):
    emit_to(collector, {"OTEL_EXPORTER_OTLP_HEADERS": "x-team=obs%20one", "NO_COLOR": "1"})
    request = collector.requests[0]
    resource = request.resource_spans[0].resource
    assert [(kv.key, kv.value.string_value) for kv in resource.attributes] == [("service.name", "svc-a")]
    scope = request.resource_spans[0].scope_spans[0].scope
    assert (scope.name, scope.version) == ("travik", "")
    assert collector.metadata[0]["x-team"] == "obs one"

    spans = {s.name: s for s in collector.spans()}
    assert set(spans) == {"workflow.run", "workflow.step", "llm.complete"}  # the DEBUG event span is filtered
    run, step, call = spans["workflow.run"], spans["workflow.step"], spans["llm.complete"]
    assert len(run.trace_id) == 16 and len(run.span_id) == 8 and run.parent_span_id == b""
    assert step.trace_id == run.trace_id and step.parent_span_id == run.span_id
    # The filtered event span is skipped: the call hangs under the run.
    assert call.trace_id == run.trace_id and call.parent_span_id == run.span_id
    assert attributes(run) == {"workflow_name": "flow", "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8"}
    assert attributes(step) == {"step_name": "fetch", "event_type": "Start", "duration_ms": 5}
    assert step.status.code == 2  # STATUS_CODE_ERROR
    assert run.status.code == 0
    assert attributes(call) == {"provider": "openai", "model": "gpt-4o", "prompt_tokens": 3, "total_tokens": 7,
                                "ratio": 0.5, "cached": True, "delta": -2}
    for span in (run, step, call):
        assert span.kind == 1  # SPAN_KIND_INTERNAL
        assert 0 < span.start_time_unix_nano <= span.end_time_unix_nano


def test_otlp_debug_filter_exports_the_event_span(collector):
    emit_to(collector, {"TRAVIK_LOG": "debug"})
    spans = {s.name: s for s in collector.spans()}
    assert set(spans) == {"workflow.run", "workflow.step", "workflow.event", "llm.complete"}
    assert spans["llm.complete"].parent_span_id == spans["workflow.event"].span_id


def test_otlp_endpoint_that_is_not_a_uri_fails_at_set_up():
    done = run_child("""
        import _travik_testing as t, threading
        try:
            t.otlp_install("not a uri", "svc")
        except RuntimeError as e:
            print(e)
        print(sorted(th.name for th in threading.enumerate()))
    """)
    assert done.stdout.splitlines()[0].startswith("invalid endpoint URI `not a uri`")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, path="/metrics"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
        return reply.status, reply.headers.get("content-type"), reply.read().decode()


def test_prometheus_text_parses_with_prometheus_client():
    port, other = free_port(), free_port()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import _travik_testing as t, sys, json
        t.metrics_counter("before_install", 1, [])  # dropped: no recorder yet
        t.prometheus_install({port})
        print("empty", flush=True)
        sys.stdin.readline()
        t.metrics_counter("requests_total", 2, [("route", "/a\\"b")])
        t.metrics_counter("requests_total", 3, [("route", "/a\\"b")])
        t.metrics_gauge("queue depth", 1.5, [])
        errors = []
        for p in ({port}, {other}):
            try:
                t.prometheus_install(p)
            except RuntimeError as e:
                errors.append(str(e))
        print(json.dumps(errors), flush=True)
        sys.stdin.readline()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "empty"
        status, content_type, body = scrape(port)
        assert (status, body) == (200, "")
        assert content_type.startswith("text/plain")
        child.stdin.write("\n")
        child.stdin.flush()
        errors = json.loads(child.stdout.readline())
        assert errors[0].startswith("failed to create HTTP listener: Address already in use")
        assert errors[1] == ("failed to install exporter as global recorder: attempted to set a recorder after the "
                             "metrics system was already initialized")
        _, _, body = scrape(port, "/any/path")
        families = {f.name: f for f in prometheus_parser.text_string_to_metric_families(body)}
        assert families["requests"].type == "counter"
        [sample] = families["requests"].samples
        assert (sample.name, sample.labels, sample.value) == ("requests_total", {"route": '/a"b'}, 5.0)
        assert families["queue_depth"].type == "gauge"
        assert families["queue_depth"].samples[0].value == 1.5
        assert "before_install" not in body
        # The refused second listener does not keep running.
        with pytest.raises(OSError):
            scrape(other)
    finally:
        child.stdin.close()
        child.wait(timeout=30)


@pytest.mark.parametrize("address, expected", [(None, ["True", "False"]), ("0.0.0.0", ["True", "True"])])
def test_prometheus_binds_loopback_unless_told(address, expected):
    done = run_child(f"""
        import _travik_testing as t, socket
        def reachable(address, port):
            try:
                socket.create_connection((address, port), timeout=5).close()
                return True
            except OSError:
                return False
        port = {free_port()}
        t.prometheus_install(port, {address!r})
        print(reachable("127.0.0.1", port), reachable("127.0.0.2", port))
    """)
    assert done.stdout.split() == expected
