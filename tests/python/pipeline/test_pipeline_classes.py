"""The pipeline classes without running anything: stages, enums, builder settings and validation, reprs, snapshot
JSON and the exception class."""

import math

import pytest

import travik
from travik import (
    JoinStrategy,
    ParallelStage,
    PipelineBuilder,
    PipelineError,
    PipelineSnapshot,
    PipelineState,
    RetryConfig,
    Stage,
    StageKind,
)

from pipeline_support import const

NOT_ENOUGH = "pipeline validation failed: pipeline must have at least one stage"


@pytest.fixture
def wf():
    return const("w", 1)


def test_stage_and_parallel_stage_shapes(wf):
    stage = Stage("ingest", wf)
    assert stage.name == "ingest"
    assert repr(stage) == 'Stage(name="ingest", has_input_mapper=false, has_condition=false)'
    assert repr(Stage('a"b', wf, input_mapper=5, condition=print)) == (
        'Stage(name="a\\"b", has_input_mapper=true, has_condition=true)'
    )
    fanout = ParallelStage("fanout", [stage, stage, Stage("x", wf)])
    assert fanout.join_strategy is JoinStrategy.WaitAll
    assert repr(fanout) == 'ParallelStage(name="fanout", branches=3, join_strategy=WaitAll)'
    assert ParallelStage("p", (), JoinStrategy.FirstCompletes).join_strategy is JoinStrategy.FirstCompletes
    assert repr(ParallelStage("p", [])) == 'ParallelStage(name="p", branches=0, join_strategy=WaitAll)'


@pytest.mark.parametrize(
    "make, argument, message",
    [
        (lambda wf: Stage(1, wf), "name", None),
        (lambda wf: Stage("s", object()), "workflow", None),
        (lambda wf: ParallelStage("p", "ab"), "branches", "Can't extract `str` to `Vec`"),
        (lambda wf: ParallelStage("p", [Stage("s", wf), 1]), "branches", None),
        (lambda wf: ParallelStage("p", 5), "branches", None),
        (lambda wf: ParallelStage("p", [], 0), "join_strategy", None),
    ],
)
def test_stage_argument_errors(wf, make, argument, message):
    with pytest.raises(TypeError) as raised:
        make(wf)
    assert str(raised.value).startswith(f"argument '{argument}': ")
    if message:
        assert str(raised.value) == f"argument '{argument}': {message}"


def test_enums():
    assert int(StageKind.Parallel) == 1 and int(StageKind.Sequential) == 0
    assert repr(StageKind.Sequential) == "StageKind.Sequential"
    assert repr(JoinStrategy.FirstCompletes) == "JoinStrategy.FirstCompletes"
    assert JoinStrategy.WaitAll == 0 and JoinStrategy.FirstCompletes == 1
    assert JoinStrategy.WaitAll != JoinStrategy.FirstCompletes
    assert JoinStrategy.WaitAll is JoinStrategy.WaitAll
    assert (JoinStrategy.WaitAll == "WaitAll") is False
    with pytest.raises(TypeError):
        JoinStrategy.WaitAll < JoinStrategy.FirstCompletes
    with pytest.raises(TypeError):
        hash(StageKind.Parallel)
    for cls in (StageKind, JoinStrategy, PipelineState):
        with pytest.raises(TypeError):
            cls()


def test_builder_chains_in_place_and_build_moves_the_stages(wf):
    builder = PipelineBuilder('e"tl')
    assert repr(builder) == 'PipelineBuilder(name="e\\"tl", stages=0)'
    same = [
        builder.stage(Stage("a", wf)),
        builder.parallel(ParallelStage("b", [Stage("x", wf)])),
        builder.on_persist(print),
        builder.on_persist_json(print),
        builder.timeout_per_stage(1),
        builder.total_timeout(2.5),
        builder.no_total_timeout(),
        builder.retry_config(RetryConfig()),
        builder.no_retry(),
        builder.clear_retry_config(),
    ]
    assert all(item is builder for item in same)
    assert repr(builder) == 'PipelineBuilder(name="e\\"tl", stages=2)'
    pipeline = builder.build()
    assert repr(pipeline) == 'Pipeline(name="e\\"tl", stages=2)'
    assert repr(builder) == 'PipelineBuilder(name="e\\"tl", stages=0)'
    with pytest.raises(PipelineError) as raised:
        builder.build()
    assert str(raised.value) == NOT_ENOUGH
    # Later calls on the builder never reach the pipeline built earlier.
    builder.stage(Stage("c", wf)).build()
    assert repr(pipeline) == 'Pipeline(name="e\\"tl", stages=2)'


def test_empty_builder_refused():
    with pytest.raises(PipelineError) as raised:
        PipelineBuilder("p").build()
    assert str(raised.value) == NOT_ENOUGH
    assert isinstance(raised.value, travik.TravikError)
    assert type(raised.value).__name__ == "PipelineException"
    assert type(raised.value).__module__ == "travik"


@pytest.mark.parametrize(
    "seconds, message",
    [
        (-1, "cannot convert float seconds to Duration: value is negative"),
        (-math.inf, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (1e20, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
@pytest.mark.parametrize("method", ["timeout_per_stage", "total_timeout"])
def test_refused_timeouts(method, seconds, message):
    with pytest.raises(BaseException) as raised:
        getattr(PipelineBuilder("p"), method)(seconds)
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == message


def test_accepted_and_mistyped_timeouts():
    builder = PipelineBuilder("p")
    for seconds in (0, -0.0, 2, 0.25, 1e-10):
        assert builder.timeout_per_stage(seconds) is builder
    with pytest.raises(TypeError, match="^argument 'seconds': "):
        builder.total_timeout("5")
    with pytest.raises(TypeError, match="^argument 'config': "):
        builder.retry_config(3)
    with pytest.raises(TypeError, match="^argument 'stage': "):
        builder.stage(ParallelStage("p", []))
    with pytest.raises(TypeError, match="^argument 'parallel': "):
        builder.parallel(Stage("s", const("w", 1)))


class _Seconds:
    """A number whose conversion to float runs `during` first: a call that reaches the builder meanwhile."""

    def __init__(self, during):
        self.during = during

    def __float__(self):
        self.during()
        return 1.0


@pytest.mark.parametrize(
    "reentry, message",
    [
        (lambda b: repr(b), "Already mutably borrowed"),
        (lambda b: b.no_retry(), "Already borrowed"),
        (lambda b: b.stage(Stage("x", const("w", 1))), "Already borrowed"),
        (lambda b: b.build(), "Already borrowed"),
    ],
)
def test_builder_refuses_a_call_made_while_one_of_its_methods_runs(reentry, message):
    builder = PipelineBuilder("p")
    with pytest.raises(RuntimeError) as raised:
        builder.timeout_per_stage(_Seconds(lambda: reentry(builder)))
    assert str(raised.value) == message
    # The refused call changed nothing, and the builder is free again afterwards.
    assert repr(builder) == 'PipelineBuilder(name="p", stages=0)'
    assert builder.no_retry() is builder


# ---- snapshot JSON ------------------------------------------------------------------------------------------

SNAPSHOT = (
    '{"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2024-01-02T03:04:05.005Z",'
    '"current_stage_index":2,"completed_stages":[{"name":"a","output":{"b":1,"a":2},"skipped":false,"duration_ms":3,'
    '"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,"cached_input_tokens":0,'
    '"audio_input_tokens":0,"audio_output_tokens":0},"cost_usd":0.5},{"name":"s","output":null,"skipped":true,'
    '"duration_ms":0}],"active_snapshots":[{"stage_name":"c","branch_name":null,"workflow_snapshot":{"version":1,'
    '"workflow_name":"w","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2024-01-02T03:04:05Z",'
    '"context_state":{},"collected_events":{},"pending_events":[],"metadata":{}}}],"shared_state":{"b":1,"a":[2],'
    '"B":null},"input":{"n":1}}'
)


def test_snapshot_reads_and_writes_json():
    snap = PipelineSnapshot.from_json(SNAPSHOT)
    assert repr(snap) == 'PipelineSnapshot(pipeline_name="p", current_stage_index=2, completed_stages=2)'
    assert snap.run_id == "67e55044-10b1-426f-9247-bb680e5fe0c8"
    assert snap.timestamp == "2024-01-02T03:04:05.005+00:00"
    assert list(snap.shared_state) == ["B", "a", "b"]
    assert snap.input == {"n": 1}
    first, skipped = snap.completed_stages
    assert first.output == {"a": 2, "b": 1} and first.cost_usd == 0.5 and first.usage.total_tokens == 3
    assert repr(skipped) == 'StageResult(name="s", skipped=true, duration_ms=0)'
    assert (skipped.skipped, skipped.output, skipped.usage, skipped.cost_usd) == (True, None, None, None)
    (active,) = snap.active_snapshots
    assert repr(active) == 'ActiveWorkflowSnapshot(stage_name="c", branch_name=None)'
    assert active.branch_name is None
    assert '"workflow_name":"w"' in active.workflow_snapshot_json()
    assert active.workflow_snapshot_json() in snap.to_json()
    # Fresh values on every read.
    assert snap.completed_stages is not snap.completed_stages
    assert snap.completed_stages[0] is not snap.completed_stages[0]
    assert snap.shared_state is not snap.shared_state
    # Round trips: the compact text is the normal form (keys inside values sorted), the pretty one reads back.
    assert PipelineSnapshot.from_json(snap.to_json()).to_json() == snap.to_json()
    pretty = snap.to_json_pretty()
    assert pretty.startswith('{\n  "pipeline_name": "p",')
    assert PipelineSnapshot.from_json(pretty).completed_stages[0].output == {"a": 2, "b": 1}
    assert '"output":{"a":2,"b":1}' in snap.to_json()
    assert snap.to_json().count('"timestamp":"2024-01-02T03:04:05.005Z"') == 1


@pytest.mark.parametrize(
    "text, fragment",
    [
        (SNAPSHOT.replace(',"input":{"n":1}', ""), "missing field `input`"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ("[]", "invalid length 0, expected struct PipelineSnapshot with 8 elements"),
        (SNAPSHOT + "x", "trailing characters"),
    ],
)
def test_snapshot_json_errors(text, fragment):
    with pytest.raises(PipelineError) as raised:
        PipelineSnapshot.from_json(text)
    assert str(raised.value).startswith("serialization error: ")
    assert fragment in str(raised.value)


def test_snapshot_from_json_argument():
    with pytest.raises(TypeError, match="^argument 'json': "):
        PipelineSnapshot.from_json(5)


# A persistence callback that reaches back to its builder or pipeline forms a cycle the collector must free.
@pytest.mark.parametrize("close", [
    lambda holder, wf: holder.__setattr__("it", PipelineBuilder("p").on_persist(lambda snapshot: holder)),
    lambda holder, wf: holder.__setattr__(
        "it", PipelineBuilder("p").stage(Stage("s", wf)).on_persist_json(lambda text: holder).build()),
])
def test_a_builder_or_pipeline_in_a_reference_cycle_is_collected(close, wf):
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    close(holder, wf)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None
