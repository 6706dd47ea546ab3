"""Pause, snapshot and resume: in this interpreter and in a fresh one, to the result an unpaused run gives;
and the checks that refuse a snapshot of another pipeline."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from travik import PipelineBuilder, PipelineError, PipelineSnapshot, Stage

from pipeline_support import add_one, const, pausable_pipeline, tag

WAIT = 30  # seconds: bounds a wait that would otherwise hang on a fault

RESUME_SCRIPT = """
import asyncio, json, sys
sys.path.insert(0, {support!r})
from travik import PipelineSnapshot
from pipeline_support import pausable_pipeline

async def main():
    gate = asyncio.Event()
    gate.set()
    persisted = []
    pipeline = pausable_pipeline(gate, on_persist=lambda text: persisted.append(json.loads(text)["current_stage_index"]))
    snapshot = PipelineSnapshot.from_json(sys.stdin.read())
    result = await (await pipeline.resume(snapshot)).result()
    print(json.dumps({{"final": result.final_output, "run_id": result.run_id,
                      "stages": [[r.name, r.skipped] for r in result.stage_results],
                      "usage": result.usage_total.prompt_tokens, "cost": result.cost_total_usd,
                      "persisted": persisted}}))

asyncio.run(main())
"""


def summary(result):
    return {"final": result.final_output, "stages": [[r.name, r.skipped] for r in result.stage_results],
            "usage": result.usage_total.prompt_tokens, "cost": result.cost_total_usd}


async def unpaused():
    gate = asyncio.Event()
    gate.set()
    return summary(await (await pausable_pipeline(gate).start(n=1)).result())


async def paused_snapshot():
    gate, entered = asyncio.Event(), asyncio.Event()
    persisted = []
    pipeline = pausable_pipeline(gate, entered, on_persist=persisted.append)
    handler = await pipeline.start(n=1)
    await asyncio.wait_for(entered.wait(), WAIT)
    snapshot = await handler.pause()
    # Persisted after the two stages before the pause, not for the interrupted one.
    assert [json.loads(text)["current_stage_index"] for text in persisted] == [1, 2]
    return pipeline, gate, snapshot


async def test_pause_then_resume_gives_the_unpaused_result():
    expected = await unpaused()
    assert expected == {"final": {"n": 3}, "stages": [["spend", False], ["skipped", True], ["gated", False],
                                                       ["last", False]], "usage": 5, "cost": 0.5}
    pipeline, gate, snapshot = await paused_snapshot()
    assert snapshot.current_stage_index == 2
    assert [r.name for r in snapshot.completed_stages] == ["spend", "skipped"]
    assert snapshot.input == {"n": 1} and snapshot.active_snapshots == []
    gate.set()
    handler = await pipeline.resume(snapshot)
    progress = handler.progress()
    assert progress.total_stages == 4 and progress.current_stage_index >= 2
    result = await handler.result()
    assert summary(result) == expected  # usage of the stages before the pause included
    assert result.run_id == snapshot.run_id
    # The same snapshot, resumed again, gives the same run id and result.
    again = await (await pipeline.resume(snapshot)).result()
    assert (again.run_id, summary(again)) == (result.run_id, expected)


async def test_resume_in_a_fresh_interpreter():
    expected = await unpaused()
    _, _, snapshot = await paused_snapshot()
    support = str(Path(__file__).resolve().parent)
    done = await asyncio.to_thread(
        subprocess.run, [sys.executable, "-c", RESUME_SCRIPT.format(support=support)], input=snapshot.to_json_pretty(),
        capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    resumed = json.loads(done.stdout)
    assert resumed.pop("run_id") == snapshot.run_id
    assert resumed.pop("persisted") == [3, 4]
    assert resumed == expected


async def test_resume_in_place_while_a_stage_runs_keeps_the_stage():
    gate, entered = asyncio.Event(), asyncio.Event()
    pipeline = pausable_pipeline(gate, entered)
    handler = await pipeline.start(n=1)
    await asyncio.wait_for(entered.wait(), WAIT)
    await handler.resume_in_place()  # a resume while a stage runs does not drop the stage
    gate.set()
    result = await handler.result()
    assert result.final_output == {"n": 3}
    assert [r.name for r in result.stage_results] == ["spend", "skipped", "gated", "last"]


@pytest.mark.parametrize(
    "edit, text",
    [
        ({"current_stage_index": 4},
         "pipeline validation failed: snapshot stage index 4 exceeds pipeline stage count 3"),
        ({"pipeline_name": "ABC"},
         "pipeline validation failed: snapshot pipeline name 'ABC' does not match this pipeline 'abc'"),
        ({"completed": ["a", "b"]},
         "pipeline validation failed: completed stage 1 name 'b' does not match pipeline stage 'c'"),
        ({"current_stage_index": 9, "pipeline_name": "x"},
         "pipeline validation failed: snapshot stage index 9 exceeds pipeline stage count 3"),
        ({"completed": ["a", "c", "d", "e"]},
         "pipeline validation failed: completed stage 3 name 'e' has no matching pipeline stage"),
    ],
)
async def test_resume_refuses_a_snapshot_that_does_not_fit(edit, text):
    pipeline = (PipelineBuilder("abc").stage(Stage("a", const("a", 1))).stage(Stage("c", const("c", 2)))
                .stage(Stage("d", const("d", 3))).build())
    record = {"pipeline_name": edit.get("pipeline_name", "abc"), "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
              "timestamp": "2024-01-02T03:04:05Z", "current_stage_index": edit.get("current_stage_index", 1),
              "completed_stages": [{"name": n, "output": None, "skipped": True, "duration_ms": 0}
                                   for n in edit.get("completed", ["a"])],
              "active_snapshots": [], "shared_state": {}, "input": {}}
    snapshot = PipelineSnapshot.from_json(json.dumps(record))
    future = pipeline.resume(snapshot)  # the checks fail the future, not the call
    with pytest.raises(PipelineError) as raised:
        await future
    assert str(raised.value) == text


async def test_resume_at_the_end_runs_no_stage_and_keeps_shared_state():
    pipeline = PipelineBuilder("p").stage(Stage("a", tag("a"))).build()
    record = {"pipeline_name": "p", "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "timestamp": "2024-01-02T03:04:05Z",
              "current_stage_index": 1, "completed_stages": [{"name": "a", "output": 5, "skipped": False,
                                                              "duration_ms": 1}],
              "active_snapshots": [], "shared_state": {"b": 1, "a": 2}, "input": {"n": 1}}
    result = await (await pipeline.resume(PipelineSnapshot.from_json(json.dumps(record)))).result()
    assert result.final_output == 5
    assert list(result.shared_state.items()) == [("a", 2), ("b", 1)]
    assert result.run_id == "67e55044-10b1-426f-9247-bb680e5fe0c8"
    with pytest.raises(TypeError, match="^argument 'snapshot': "):
        pipeline.resume({"n": 1})


async def test_mapper_after_resume_sees_what_a_fresh_run_sees():
    seen = []

    def mapper(state):
        seen.append((state.stage_result("a"), state.stage_result("s"), state.last_result()))
        return state.last_result()

    pipeline = (PipelineBuilder("p").stage(Stage("a", add_one("a")))
                .stage(Stage("s", add_one("s"), condition=lambda s: False))
                .stage(Stage("b", add_one("b"), input_mapper=mapper)).build())
    fresh = await (await pipeline.start(n=1)).result()
    record = {"pipeline_name": "p", "run_id": fresh.run_id, "timestamp": "2024-01-02T03:04:05Z",
              "current_stage_index": 2,
              "completed_stages": [{"name": r.name, "output": r.output, "skipped": r.skipped, "duration_ms": 0}
                                   for r in fresh.stage_results[:2]],
              "active_snapshots": [], "shared_state": {}, "input": {"n": 1}}
    resumed = await (await pipeline.resume(PipelineSnapshot.from_json(json.dumps(record)))).result()
    assert resumed.final_output == fresh.final_output == {"n": 3}
    assert seen[0] == seen[1] == ({"n": 2}, None, {"n": 2})
