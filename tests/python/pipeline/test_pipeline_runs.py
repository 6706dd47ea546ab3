"""Pipelines of small Python workflows run end to end: stage order and inputs, conditions, join strategies,
failures and time limits, events and progress, persistence callbacks and the handler's rules."""

import asyncio
import json

import pytest

from travik import (
    JoinStrategy,
    ParallelStage,
    PipelineBuilder,
    PipelineError,
    Stage,
)

from rendezvous import Rendezvous
from pipeline_support import add_one, const, failing, gated, sleepy, spending, tag

STREAM_WAIT = 30  # seconds: a stream that does not end would hang the test; this bound turns it into a failure


async def run(builder, **inputs):
    handler = await builder.build().start(**inputs)
    return await handler.result()


async def async_value(value):
    await asyncio.sleep(0)
    return value


def mapper_reading_state(state):
    return {
        "first": state.stage_result("a"),
        "last": state.last_result(),
        "input": state.input,
        "missing": state.stage_result("zz"),
        "shared": state.get("k"),
        "usage": [state.usage_total.prompt_tokens, state.cost_total_usd],
    }


def raising(state):
    raise ValueError("mapper failed")


async def async_true(state):
    await asyncio.sleep(0)
    return True


async def async_false(state):
    return False


async def async_mapper(state):
    await asyncio.sleep(0)
    return {"n": state.input["n"] * 10}


# Each case: the stages, the pipeline input, the final output and which stages were skipped.
SEQUENTIAL = {
    "default inputs chain": (
        lambda: [Stage("a", add_one("a")), Stage("b", add_one("b")), Stage("c", add_one("c"))],
        {"n": 1}, {"n": 4}, [False, False, False]),
    "mapper sees outputs, input and totals": (
        lambda: [Stage("a", spending("a", 7, 0.25)), Stage("b", tag("b"), input_mapper=mapper_reading_state)],
        {"n": 1},
        {"stage": "b", "input": {"first": {"n": 1}, "last": {"n": 1}, "input": {"n": 1}, "missing": None,
                                 "shared": None, "usage": [7, 0.25]}},
        [False, False]),
    "first stage's mapper sees the input and zero totals": (
        lambda: [Stage("a", tag("a"), input_mapper=mapper_reading_state)],
        {"n": 2},
        {"stage": "a", "input": {"first": None, "last": {"n": 2}, "input": {"n": 2}, "missing": None,
                                 "shared": None, "usage": [0, 0.0]}},
        [False]),
    "async mapper is awaited": (lambda: [Stage("a", add_one("a"), input_mapper=async_mapper)], {"n": 3}, {"n": 31},
                                [False]),
    "raising mapper gives null": (lambda: [Stage("a", tag("a"), input_mapper=raising)], {"n": 1},
                                  {"stage": "a", "input": None}, [False]),
    "unconvertible mapper result gives null": (
        lambda: [Stage("a", tag("a"), input_mapper=lambda s: object())], {}, {"stage": "a", "input": None}, [False]),
    "non-callable mapper gives null": (lambda: [Stage("a", tag("a"), input_mapper=5)], {},
                                       {"stage": "a", "input": None}, [False]),
    "skipped stage keeps the previous output": (
        lambda: [Stage("a", add_one("a")), Stage("s", add_one("s"), condition=lambda s: False), Stage("b", tag("b"))],
        {"n": 1}, {"stage": "b", "input": {"n": 2}}, [False, True, False]),
    "every stage skipped gives the input": (
        lambda: [Stage("a", add_one("a"), condition=lambda s: False)], {"n": 9}, {"n": 9}, [True]),
}

CONDITIONS = [
    (lambda s: True, False),
    (lambda s: 1, True),
    (lambda s: None, True),
    (lambda s: "yes", True),
    (raising, True),
    ("not callable", True),
    (async_true, False),
    (async_false, True),
    (lambda s: async_value(True), False),
]


@pytest.mark.parametrize("case", SEQUENTIAL)
async def test_sequential_order_and_inputs(case):
    make, inputs, final, skipped = SEQUENTIAL[case]
    builder = PipelineBuilder("p")
    for stage in make():
        builder.stage(stage)
    result = await run(builder, **inputs)
    assert result.final_output == final
    assert [r.skipped for r in result.stage_results] == skipped
    assert [r.name for r in result.stage_results] == [s.name for s in make()]


@pytest.mark.parametrize("condition, skipped", CONDITIONS)
async def test_conditions(condition, skipped):
    mapped = []
    builder = PipelineBuilder("p").stage(
        Stage("a", add_one("a"), condition=condition, input_mapper=lambda s: mapped.append(1) or {"n": 1}))
    result = await run(builder, n=5)
    assert result.stage_results[0].skipped is skipped
    assert result.final_output == ({"n": 5} if skipped else {"n": 2})
    assert mapped == ([] if skipped else [1])  # a skipped stage never maps its input


async def test_conditions_that_wait_for_one_another_hold_up_no_pipeline():
    # Twice as many pipelines as the runtime has workers, each stage's condition waiting (the interpreter lock let
    # go) until every condition has been reached: pipelines placed beside a waiting condition go on.
    rendezvous = Rendezvous()

    def condition(state):
        rendezvous.wait()
        return True

    count = rendezvous.count
    builders = [PipelineBuilder(f"p{n}").stage(Stage("a", add_one("a"), condition=condition)) for n in range(count)]
    results = await asyncio.gather(*(run(builder, n=n) for n, builder in enumerate(builders)))
    assert [result.final_output for result in results] == [{"n": n + 1} for n in range(count)]
    assert rendezvous.waited == [True] * count


async def test_raising_callback_prints_its_traceback(capfd):
    await run(PipelineBuilder("p").stage(Stage("a", tag("a"), condition=raising)))
    err = capfd.readouterr().err
    assert "Traceback (most recent call last)" in err and "ValueError: mapper failed" in err


async def test_state_view_is_only_valid_during_the_call():
    kept = []
    await run(PipelineBuilder("p").stage(Stage("a", tag("a"), condition=lambda s: kept.append(s) or True)))
    assert repr(kept[0]) == "PipelineState(...)"
    with pytest.raises(RuntimeError):
        kept[0].input


# Each case: branches, strategy and the parallel stage's output.
PARALLEL = {
    "wait all, keys sorted": (
        lambda: [Stage("b", sleepy("b", 0.02, "B")), Stage("a", const("a", "A"))], None, {"a": "A", "b": "B"}),
    "wait all, branch inputs": (
        lambda: [Stage("x", add_one("x")), Stage("y", add_one("y"), input_mapper=lambda s: {"n": 10})], None,
        {"x": {"n": 2}, "y": {"n": 11}}),
    "wait all, no branches": (lambda: [], JoinStrategy.WaitAll, {}),
    "wait all, every branch skipped": (
        lambda: [Stage("a", const("a", 1), condition=lambda s: False)], JoinStrategy.WaitAll, {}),
    "first completes": (
        lambda: [Stage("slow", sleepy("slow", 30, 2)), Stage("fast", const("fast", 1))], JoinStrategy.FirstCompletes,
        {"fast": 1}),
    "first completes, no branches": (lambda: [], JoinStrategy.FirstCompletes, None),
}


@pytest.mark.parametrize("case", PARALLEL)
async def test_join_strategies(case):
    make, strategy, output = PARALLEL[case]
    builder = PipelineBuilder("p").parallel(ParallelStage("fan", make(), strategy)).stage(Stage("after", tag("after")))
    result = await asyncio.wait_for(run(builder, n=1), STREAM_WAIT)
    assert result.stage_results[0].output == output
    assert result.final_output == {"stage": "after", "input": output}


@pytest.mark.parametrize(
    "builder, text",
    [
        (lambda: PipelineBuilder("p").stage(Stage("bad", failing("w"))),
         "stage 'bad' failed: step 'run' failed: Workflow error: ValueError: boom"),
        (lambda: PipelineBuilder("p").parallel(ParallelStage("fan", [Stage("ok", const("o", 1)),
                                                                     Stage("bad", failing("w"))])),
         "stage 'fan::bad' failed: step 'run' failed: Workflow error: ValueError: boom"),
        (lambda: PipelineBuilder("p").parallel(ParallelStage("fan", [Stage("bad", failing("w")),
                                                                     Stage("slow", sleepy("s", 30, 1))],
                                                             JoinStrategy.FirstCompletes)),
         "stage 'fan::bad' failed: step 'run' failed: Workflow error: ValueError: boom"),
        (lambda: PipelineBuilder("p").stage(Stage("slow", sleepy("w", 30, 1))).timeout_per_stage(0.2),
         "stage 'slow' failed: workflow timed out after 200ms"),
        (lambda: PipelineBuilder("p").parallel(ParallelStage("fan", [Stage("slow", sleepy("w", 30, 1))]))
         .timeout_per_stage(0.2),
         "stage 'fan::slow' failed: workflow timed out after 200ms"),
        (lambda: PipelineBuilder("p").stage(Stage("slow", sleepy("w", 30, 1))).total_timeout(0.3),
         "pipeline timed out after 300ms"),
    ],
)
async def test_failures(builder, text):
    with pytest.raises(PipelineError) as raised:
        await asyncio.wait_for(run(builder()), STREAM_WAIT)
    assert str(raised.value) == text


@pytest.mark.parametrize(
    "builder, text",
    [
        (lambda: PipelineBuilder("p").stage(Stage("a", const("w", 1))).stage(Stage("b", const("w", 1)))
         .stage(Stage("a", const("w", 1))),
         "pipeline validation failed: duplicate stage name: 'a'"),
        (lambda: PipelineBuilder("p").stage(Stage("x", const("w", 1))).parallel(ParallelStage("x", [])),
         "pipeline validation failed: duplicate stage name: 'x'"),
        (lambda: PipelineBuilder("p").parallel(ParallelStage("p", [Stage("x", const("w", 1))] * 2)),
         "pipeline validation failed: duplicate branch name in stage 'p': 'x'"),
    ],
)
async def test_validation_at_start(builder, text):
    pipeline = builder().build()
    with pytest.raises(PipelineError) as raised:
        pipeline.start()  # raised by the call itself, before any future exists
    assert str(raised.value) == text


async def test_start_arguments():
    pipeline = PipelineBuilder("p").stage(Stage("a", tag("a"))).build()
    result = await (await pipeline.start(a=1, b="x")).result()
    assert result.final_output == {"stage": "a", "input": {"a": 1, "b": "x"}}
    assert (await (await pipeline.start()).result()).final_output == {"stage": "a", "input": {}}
    with pytest.raises(TypeError):
        pipeline.start(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        await asyncio.to_thread(pipeline.start)  # a thread with no running loop


# ---- events and progress ------------------------------------------------------------------------------------


async def collect(stream):
    return [event async for event in stream]


async def test_event_and_progress_sequence():
    builder = (PipelineBuilder("p").stage(Stage("one", spending("one", 2, None)))
               .parallel(ParallelStage("fan", [Stage("x", const("x", 1))])))
    handler = await builder.build().start(n=1)
    # The stream ends once the run has finished, without the result having been taken.
    events = await asyncio.wait_for(collect(handler.stream_events()), STREAM_WAIT)
    progress = [e.event.to_dict() for e in events
                if e.event.event_type == "travik::ProgressEvent" and e.event.to_dict()["kind"] == "Pipeline"]
    assert [(p["current"], p["total"], p["percent"], p["label"]) for p in progress] == [
        (1, 2, 50.0, "one"), (2, 2, 100.0, "fan")]
    assert events[0].event.event_type == "travik::ProgressEvent"  # the first event is not lost
    assert all(e.workflow_run_id == "00000000-0000-0000-0000-000000000000" for e in events)
    assert {e.branch_name for e in events if e.stage_name == "one"} == {None}
    assert repr(events[0]) == 'PipelineEvent(stage_name="one", branch_name=None)'
    fan = [e for e in events if e.stage_name == "fan" and e.branch_name is not None]
    assert fan and {e.branch_name for e in fan} == {"x"}
    assert fan[-1].event.event_type == "travik::StreamEnd"  # a branch forwards its run's end marker
    assert "travik::StreamEnd" not in [e.event.event_type for e in events if e.stage_name == "one"]
    (usage,) = [e.event.to_dict() for e in events if e.event.event_type == "travik::UsageEvent"]
    assert usage["prompt_tokens"] == 2
    assert events[0].event is not events[0].event
    result = await handler.result()
    assert result.usage_total.prompt_tokens == 2
    # Every stream of the handler is exhausted now, and stays so.
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await handler.stream_events().__anext__()


async def test_two_streams_share_one_subscription():
    handler = await PipelineBuilder("p").stage(Stage("a", const("a", 1))).stage(
        Stage("b", const("b", 2))).build().start()
    first, second = handler.stream_events(), handler.stream_events()
    seen_first, seen_second = await asyncio.wait_for(asyncio.gather(collect(first), collect(second)), STREAM_WAIT)
    assert len(seen_first) + len(seen_second) >= 4
    ids = [id(e) for e in seen_first + seen_second]
    assert len(set(ids)) == len(ids)


async def test_progress_during_and_after_the_run():
    gate, entered = asyncio.Event(), asyncio.Event()
    builder = (PipelineBuilder("p").stage(Stage("a", add_one("a"))).stage(Stage("b", add_one("b")))
               .stage(Stage("g", gated("g", gate, entered))).stage(Stage("d", add_one("d"))))
    handler = await builder.build().start(n=0)
    await asyncio.wait_for(entered.wait(), STREAM_WAIT)
    progress = handler.progress()
    assert (progress.current_stage_index, progress.total_stages, progress.percent) == (3, 4, 75.0)
    assert progress.current_stage_name is None
    gate.set()
    pending = asyncio.ensure_future(handler.result())
    await asyncio.sleep(0)
    assert handler.progress() is None
    assert (await pending).final_output == {"n": 4}


# ---- the handler's rules ------------------------------------------------------------------------------------


async def test_handler_is_consumed_once():
    pipeline = PipelineBuilder("p").stage(Stage("a", const("a", 1))).build()
    handler = await pipeline.start()
    assert repr(handler) == "PipelineHandler(...)"
    first, second = handler.result(), handler.result()
    assert (await first).final_output == 1
    for pending in (second, handler.pause(), handler.abort(), handler.resume_in_place(), handler.snapshot()):
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await pending
    assert handler.progress() is None
    assert repr(handler) == "PipelineHandler(...)"


async def test_requests_after_the_run_ended():
    handler = await PipelineBuilder("p").stage(Stage("a", const("a", 7))).build().start()
    await asyncio.wait_for(collect(handler.stream_events()), STREAM_WAIT)  # the run is over
    for request in (handler.abort, handler.resume_in_place, handler.snapshot, handler.pause):
        with pytest.raises(PipelineError, match="^channel closed$"):
            await request()
    # A pause that came too late loses nothing: the run's result is still there.
    result = await handler.result()
    assert result.final_output == 7
    assert handler.progress() is None


async def test_abort_and_cancel_during_a_stage():
    gate, entered = asyncio.Event(), asyncio.Event()
    pipeline = PipelineBuilder("p").stage(Stage("g", gated("g", gate, entered))).build()
    handler = await pipeline.start(n=1)
    await asyncio.wait_for(entered.wait(), STREAM_WAIT)
    with pytest.raises(PipelineError, match="^channel closed$"):
        await handler.snapshot()  # never captures, the run goes on
    await handler.abort()
    with pytest.raises(PipelineError, match="^pipeline was aborted$"):
        await handler.result()

    entered.clear()
    handler = await pipeline.start(n=1)
    await asyncio.wait_for(entered.wait(), STREAM_WAIT)
    pending = handler.result()
    pending.cancel()
    events = await asyncio.wait_for(collect(handler.stream_events()), STREAM_WAIT)  # ends: the run was aborted
    assert events
    with pytest.raises(RuntimeError, match="^Handler already consumed$"):
        await handler.result()


async def test_handler_calls_without_a_running_loop_leave_the_run_alone():
    gate, entered = asyncio.Event(), asyncio.Event()
    handler = await PipelineBuilder("p").stage(Stage("g", gated("g", gate, entered))).build().start(n=1)
    await asyncio.wait_for(entered.wait(), STREAM_WAIT)

    def from_a_thread_without_a_loop():
        refused = []
        for name in ("result", "pause", "abort", "resume_in_place", "snapshot"):
            with pytest.raises(RuntimeError) as raised:
                getattr(handler, name)()
            refused.append(str(raised.value))
        return refused

    no_loop = ("no running event loop: this call must be awaited inside a running event loop, in an `async def` "
               "function (for example one run by asyncio.run(main()))")
    assert await asyncio.to_thread(from_a_thread_without_a_loop) == [no_loop] * 5
    # Neither consumed nor aborted: the run goes on and its result arrives.
    assert handler.progress().current_stage_index == 1
    gate.set()
    assert (await asyncio.wait_for(handler.result(), STREAM_WAIT)).final_output == {"n": 2}


async def test_progress_refuses_to_block_a_runtime_worker():
    handlers, seen = [], []

    def plain_condition(state):  # called on a runtime worker
        with pytest.raises(RuntimeError, match="cannot block a runtime worker thread"):
            handlers[0].progress()
        seen.append("refused")
        return True

    async def async_condition(state):  # awaited on the caller's loop
        progress = handlers[0].progress()
        seen.append((progress.current_stage_index, progress.total_stages))
        return True

    gate = asyncio.Event()
    handler = await (PipelineBuilder("p").stage(Stage("g", gated("g", gate)))
                     .stage(Stage("a", add_one("a"), condition=plain_condition))
                     .stage(Stage("b", add_one("b"), condition=async_condition)).build().start(n=0))
    handlers.append(handler)
    gate.set()
    await asyncio.wait_for(collect(handler.stream_events()), STREAM_WAIT)  # the handler stays in place meanwhile
    assert (await handler.result()).final_output == {"n": 3}
    assert seen == ["refused", (3, 3)]


# ---- persistence callbacks ----------------------------------------------------------------------------------


async def test_persistence_callbacks_every_run():
    typed, texts = [], []

    def on_persist(snapshot):
        typed.append((snapshot.current_stage_index, [r.name for r in snapshot.completed_stages]))

    async def on_persist_json(text):  # awaited on the caller's loop, not dropped
        await asyncio.sleep(0)
        texts.append(json.loads(text)["current_stage_index"])

    pipeline = (PipelineBuilder("p").stage(Stage("a", add_one("a")))
                .stage(Stage("s", add_one("s"), condition=lambda s: False))
                .on_persist(on_persist).on_persist_json(on_persist_json).build())
    for _ in range(2):  # every start of the same pipeline keeps its callbacks
        assert (await (await pipeline.start(n=1)).result()).final_output == {"n": 2}
    assert typed == [(1, ["a"]), (2, ["a", "s"])] * 2
    assert texts == [1, 2] * 2


@pytest.mark.parametrize("failing_kind", ["raises", "async raises", "not callable"])
async def test_failing_typed_callback_skips_the_text_one_and_the_run_goes_on(failing_kind):
    texts = []

    def raises(snapshot):
        raise ValueError("disk full")

    async def async_raises(snapshot):
        raise ValueError("disk full")

    callback = {"raises": raises, "async raises": async_raises, "not callable": None}[failing_kind]
    pipeline = (PipelineBuilder("p").stage(Stage("a", add_one("a"))).stage(Stage("b", add_one("b")))
                .on_persist(callback).on_persist_json(texts.append).build())
    result = await (await pipeline.start(n=0)).result()
    assert result.final_output == {"n": 2}
    assert texts == []


PERSIST_WARNING_SCRIPT = """
import asyncio, sys
sys.path.insert(0, {support!r})
from travik import PipelineBuilder, Stage
from pipeline_support import add_one

def on_persist(snapshot):
    raise ValueError("disk full")

async def main():
    pipeline = PipelineBuilder("p").stage(Stage("a", add_one("a"))).on_persist(on_persist).build()
    print((await (await pipeline.start(n=0)).result()).final_output)

asyncio.run(main())
"""


def test_persist_failure_is_logged_and_the_run_completes():
    import os
    import subprocess
    import sys
    from pathlib import Path

    support = str(Path(__file__).resolve().parent)
    env = {k: v for k, v in os.environ.items() if k not in ("TRAVIK_LOG", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    done = subprocess.run([sys.executable, "-c", PERSIST_WARNING_SCRIPT.format(support=support)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "{'n': 1}"
    assert "persist callback failed (continuing)" in done.stderr
    assert "persist callback failed: ValueError: disk full" in done.stderr
