"""Exported traces read back as chains: for each model call, the labels of the spans (OTLP) or observations
(Langfuse) above it, nearest first, with the checks every such chain must pass on the way up."""
import collections
import json

LANGFUSE_INGESTION = "/api/public/ingestion"
OTLP_CALLS = ("llm.complete", "llm.stream")


def otlp_call_chains(spans, kinds):
    """(call span, chain of labels) per model call; each parent is in the call's trace and started no later. A span
    is labelled "kind:name", its kind from `kinds` by span name, its name the step's or else the workflow's."""
    from otlp_collector import attributes  # needs grpc, which the tests skip without

    def label(span):
        values = attributes(span)
        return f"{kinds[span.name]}:{values.get('step_name') or values.get('workflow_name')}"

    by_id = {s.span_id: s for s in spans}
    chains = []
    for call in (s for s in spans if s.name in OTLP_CALLS):
        chain, up = [], call
        while up.parent_span_id:
            up = by_id[up.parent_span_id]
            assert up.trace_id == call.trace_id
            assert up.start_time_unix_nano <= call.start_time_unix_nano
            chain.append(label(up))
        chains.append((call, tuple(chain)))
    return chains


def assert_otlp_roots_are_traces_of_their_own(spans, count):
    """The calls made outside any span are `count` roots, each its own trace, none in a run's trace."""
    roots = [s.trace_id for s in spans if s.name in OTLP_CALLS and not s.parent_span_id]
    runs = {s.trace_id for s in spans if s.name == "workflow.run"}
    assert len(set(roots)) == count and not set(roots) & runs


def serve_langfuse_ingestion(mock_http):
    mock_http.add_route(LANGFUSE_INGESTION, status=207, body='{"successes":[],"errors":[]}',
                        headers=[["Content-Type", "application/json"]])


def langfuse_generation_chains(mock_http):
    """(generation, chain of labels) per generation the mock received, and the ids of the runs above any of them.
    A step is labelled "step:name", a run "run:name"; a run is a trace of its own there, and every generation under
    it carries its id as the trace id."""
    events = [e["body"] for r in mock_http.requests_to(LANGFUSE_INGESTION) for e in json.loads(r["body"])["batch"]
              if e["type"] in ("trace-create", "span-create", "generation-create")]
    by_id = {e["id"]: e for e in events}
    chains, run_traces = [], set()
    for generation in (e for e in events if "model" in e):
        chain, up = [], generation
        while "parentObservationId" in up:
            up = by_id[up["parentObservationId"]]
            chain.append(f"step:{up['name']}" if "traceId" in up else f"run:{up['name']}")
            if "traceId" not in up:
                assert generation["traceId"] == up["id"]
                run_traces.add(up["id"])
        chains.append((generation, tuple(chain)))
    return chains, run_traces


def counted(chains):
    return collections.Counter(chain for _, chain in chains)
