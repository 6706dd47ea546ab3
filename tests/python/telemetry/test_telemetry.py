"""The telemetry functions from Python: the settings classes, wrap_with_tracing, and each exporter turned on in a
child interpreter (exporters are process-wide) against loopback peers: Langfuse batches read by a mock ingestion
endpoint, OTLP spans decoded with the OpenTelemetry protocol messages, the Prometheus text parsed by
prometheus_client."""
import base64
import json
import socket
import threading
from concurrent import futures

import pytest

import travik
from travik import CompletionModel, LangfuseConfig, OtlpConfig, ProviderOptions
from child_python import run_child

INGESTION = "/api/public/ingestion"
CHAT = "/v1/chat/completions"
SECRET = "sk-lf-very-secret"


# --- Settings classes and argument checks (no exporter is turned on here) -------------------------------------------

def test_langfuse_config_defaults_repr_and_attributes():
    config = LangfuseConfig("pk-lf-1", SECRET)
    assert (config.host, config.batch_size, config.flush_interval_ms) == (None, 100, 5000)
    assert repr(config) == "LangfuseConfig(public_key=pk-lf-1, host=None, batch_size=100, flush_interval_ms=5000)"
    config = LangfuseConfig("pk", SECRET, host='https://a"b', batch_size=2, flush_interval_ms=7)
    assert repr(config) == r'LangfuseConfig(public_key=pk, host=Some("https://a\"b"), batch_size=2, flush_interval_ms=7)'
    config.host = None
    assert config.host is None and SECRET not in repr(config)
    assert config.secret_key == SECRET
    with pytest.raises(OverflowError):
        LangfuseConfig("pk", "sk", batch_size=-1)
    with pytest.raises(TypeError, match="^argument 'public_key': "):
        LangfuseConfig(1, "sk")
    with pytest.raises(AttributeError):
        del config.host


def test_otlp_config_takes_keywords_only():
    config = OtlpConfig(endpoint="http://127.0.0.1:4317", service_name="svc")
    assert repr(config) == "OtlpConfig(endpoint=http://127.0.0.1:4317, service_name=svc)"
    with pytest.raises(TypeError):
        OtlpConfig("http://127.0.0.1:4317", "svc")
    with pytest.raises(TypeError):
        OtlpConfig(endpoint="x")


def test_set_up_argument_errors():
    with pytest.raises(OverflowError):
        travik.init_prometheus(70000)
    with pytest.raises(TypeError, match="^argument 'config': "):
        travik.init_langfuse(OtlpConfig(endpoint="x", service_name="y"))
    with pytest.raises(TypeError, match="^argument 'config': "):
        travik.init_otlp(None)
    with pytest.raises(TypeError, match="^argument 'model': "):
        travik.wrap_with_tracing("model", "openai")


@pytest.mark.parametrize("host", ["http://langfuse.example.com", "http://10.0.0.1:3000"])
def test_plain_http_host_is_refused_without_the_secret(host):
    with pytest.raises(RuntimeError) as info:
        travik.init_langfuse(LangfuseConfig("pk", SECRET, host=host))
    text = str(info.value)
    assert text.startswith("Workflow error: init_langfuse failed: langfuse error: refusing plain http host ")
    assert SECRET not in text


def test_wrap_with_tracing_returns_a_new_model(mock_http):
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=mock_http.url + "/v1"))
    traced = travik.wrap_with_tracing(model, "openai")
    assert type(traced) is CompletionModel and traced is not model
    assert traced.model_id == model.model_id


def default_model_id(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1")).model_id


# --- Langfuse -------------------------------------------------------------------------------------------------------

LANGFUSE_CHILD = """
    import asyncio, threading, travik
    from travik import ChatMessage, CompletionModel, LangfuseConfig, ProviderOptions
    errors = []
    def turn_on():
        try:
            travik.init_langfuse(LangfuseConfig("pk-lf-1", "{secret}", host="{url}", flush_interval_ms=600000))
        except Exception as e:
            errors.append(e)
    # From a plain thread, which has no runtime of its own.
    worker = threading.Thread(target=turn_on)
    worker.start()
    worker.join()
    assert not errors, errors
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{url}/v1"))
    traced = travik.wrap_with_tracing(model, "openai")
    async def call():
        return await traced.complete([ChatMessage.user("hello")])
    reply = asyncio.run(call())
    print(reply.content)
    # No explicit flush: the batch is sent at exit.
"""


def test_langfuse_batch_of_a_traced_completion(mock_http):
    mock_http.add_route(INGESTION, status=207, body='{"successes":[],"errors":[]}',
                        headers=[["Content-Type", "application/json"]])
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "hi there"})
    done = run_child(LANGFUSE_CHILD.format(secret=SECRET, url=mock_http.url), {"TRAVIK_LOG": "debug"})
    assert done.stdout.strip() == "hi there"
    assert SECRET not in done.stdout + done.stderr
    [request] = mock_http.requests_to(INGESTION)
    headers = {k.lower(): v for k, v in request["headers"]}
    assert headers["authorization"] == "Basic " + base64.b64encode(f"pk-lf-1:{SECRET}".encode()).decode()
    body = json.loads(request["body"])
    # One generation per call, although the provider opens its own completion span.
    [event] = body["batch"]
    assert event["type"] == "generation-create"
    assert len(event["id"]) == 36 and event["timestamp"].endswith("Z")
    generation = event["body"]
    model_id = default_model_id(mock_http)
    assert generation["name"] == "openai/" + model_id
    assert generation["model"] == model_id
    assert set(generation["usage"]) == {"input", "output", "total"}
    assert generation["usage"]["total"] == generation["usage"]["input"] + generation["usage"]["output"] > 0
    assert generation["metadata"]["finish_reason"] == "stop"
    assert "duration_ms" in generation["metadata"]
    assert generation["startTime"] <= generation["endTime"]
    assert "parentObservationId" not in generation


def test_a_second_init_langfuse_replaces_the_first(mock_http):
    mock_http.add_route(INGESTION, status=207, body='{"successes":[],"errors":[]}',
                        headers=[["Content-Type", "application/json"]])
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "hi"})
    run_child(f"""
        import asyncio, travik
        from travik import ChatMessage, CompletionModel, LangfuseConfig, ProviderOptions
        for key in ("pk-first", "pk-second"):
            travik.init_langfuse(LangfuseConfig(key, "sk", host="{mock_http.url}"))
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{mock_http.url}/v1"))
        async def call():
            await travik.wrap_with_tracing(model, "openai").complete([ChatMessage.user("hello")])
        asyncio.run(call())
    """)
    requests = mock_http.requests_to(INGESTION)
    keys = [base64.b64decode(dict((k.lower(), v) for k, v in r["headers"])["authorization"][6:]).decode()
            for r in requests]
    assert keys == ["pk-second:sk"]
    assert [e["type"] for e in json.loads(requests[0]["body"])["batch"]] == ["generation-create"]


PIPELINE_CHILD = """
    import asyncio, json, travik
    from travik import (LangfuseConfig, ParallelStage, PipelineBuilder, Stage, StartEvent, StopEvent, Workflow,
                        step)
    travik.init_langfuse(LangfuseConfig("pk-lf-1", "{secret}", host="{url}", flush_interval_ms=600000))
    def const(name, value):
        @step
        async def run(ctx, ev: StartEvent):
            return StopEvent(result=value)
        return Workflow(name, [run])
    async def main():
        pipeline = (PipelineBuilder("nightly")
                    .stage(Stage("fetch", const("fetch", 1)))
                    .parallel(ParallelStage("fan", [Stage("a", const("a", 2)), Stage("b", const("b", 3))]))
                    .build())
        handler = await pipeline.start()
        return await handler.result()
    print(json.dumps(asyncio.run(main()).final_output))
    # No explicit flush: the batch is sent at exit.
"""


def test_langfuse_trace_of_a_pipeline_run(mock_http):
    mock_http.add_route(INGESTION, status=207, body='{"successes":[],"errors":[]}',
                        headers=[["Content-Type", "application/json"]])
    done = run_child(PIPELINE_CHILD.format(secret=SECRET, url=mock_http.url))
    assert json.loads(done.stdout) == {"a": 2, "b": 3}
    batch = [e for r in mock_http.requests_to(INGESTION) for e in json.loads(r["body"])["batch"]]
    [trace] = [e["body"] for e in batch if e["type"] == "trace-create" and e["body"]["name"] == "nightly"]
    assert trace["metadata"] == {"pipeline_name": "nightly", "stage_count": 2}
    spans = [e["body"] for e in batch if e["type"] == "span-create" and e["body"]["traceId"] == trace["id"]]
    stages = sorted((s for s in spans if s["parentObservationId"] == trace["id"]),
                    key=lambda s: s["metadata"]["stage_index"])
    assert [(s["name"], s["metadata"]["stage_index"], s["metadata"]["skipped"]) for s in stages] == [
        ("fetch", 0, False), ("fan", 1, False)]
    assert all(isinstance(s["metadata"]["duration_ms"], int) for s in stages)
    # Each stage's own span hangs under its stage span: the sequential one named after the stage, the
    # parallel one (which has no stage name) after the span itself.
    inner = {s["parentObservationId"]: (s["name"], s["metadata"]) for s in spans if s not in stages}
    assert inner == {stages[0]["id"]: ("fetch", {"stage_name": "fetch"}),
                     stages[1]["id"]: ("pipeline.stage.parallel", {"branch_count": 2})}


# --- Prometheus -----------------------------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_prometheus_text_parses_and_binds_loopback():
    parser = pytest.importorskip("prometheus_client.parser")
    port = free_port()
    done = run_child(f"""
        import socket, urllib.request, travik
        def reachable(address):
            try:
                socket.create_connection((address, {port}), timeout=5).close()
                return True
            except OSError:
                return False
        travik.init_prometheus({port})
        with urllib.request.urlopen("http://127.0.0.1:{port}/metrics", timeout=10) as reply:
            assert reply.status == 200 and reply.headers["content-type"].startswith("text/plain")
            print(reply.read().decode(), end="")
        print("#reach", reachable("127.0.0.1"), reachable("127.0.0.2"))
        try:
            travik.init_prometheus({port})
        except RuntimeError as e:
            print("#error", e)
    """)
    text, _, tail = done.stdout.partition("#reach ")
    # Nothing in this process recorded a metric yet: an empty exposition, which parses as no families.
    assert text == "" and list(parser.text_string_to_metric_families(text)) == []
    reach, _, error = tail.partition("\n#error ")
    assert reach.split() == ["True", "False"]
    assert error.strip().startswith("Workflow error: init_prometheus failed: failed to create HTTP listener: ")


def test_prometheus_binds_the_address_given():
    port = free_port()
    done = run_child(f"""
        import socket, travik
        travik.init_prometheus({port}, address="0.0.0.0")
        socket.create_connection(("127.0.0.2", {port}), timeout=5).close()
        print("reachable")
    """)
    assert done.stdout.strip() == "reachable"


# --- OTLP -----------------------------------------------------------------------------------------------------------

def test_otlp_spans_of_a_traced_completion(mock_http):
    # The collector runs here; the native module only in the child (the two gRPC builds never meet).
    grpc = pytest.importorskip("grpc")
    trace_service = pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
    received = []
    lock = threading.Lock()

    def export(request, context):
        with lock:
            received.append(request)
        return trace_service.ExportTraceServiceResponse()

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    handler = grpc.unary_unary_rpc_method_handler(
        export, request_deserializer=trace_service.ExportTraceServiceRequest.FromString,
        response_serializer=trace_service.ExportTraceServiceResponse.SerializeToString)
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "opentelemetry.proto.collector.trace.v1.TraceService", {"Export": handler}),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "hi"})
        run_child(f"""
            import asyncio, travik
            from travik import ChatMessage, CompletionModel, OtlpConfig, ProviderOptions
            travik.init_otlp(OtlpConfig(endpoint="http://127.0.0.1:{port}", service_name="svc-py"))
            model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="{mock_http.url}/v1"))
            async def call():
                await travik.wrap_with_tracing(model, "openai").complete([ChatMessage.user("hello")])
            asyncio.run(call())
            # Exit flushes the pending batch.
        """, {"NO_COLOR": "1"})
    finally:
        server.stop(0)
    [request] = received
    resource = request.resource_spans[0].resource
    assert [(kv.key, kv.value.string_value) for kv in resource.attributes] == [("service.name", "svc-py")]
    [span] = [s for rs in request.resource_spans for ss in rs.scope_spans for s in ss.spans]
    assert span.name == "llm.complete"
    values = {kv.key: getattr(kv.value, kv.value.WhichOneof("value")) for kv in span.attributes}
    assert values["provider"] == "openai" and values["model"] == default_model_id(mock_http)
    assert values["finish_reason"] == "stop" and values["total_tokens"] > 0
