"""Live session references in snapshots: pickled under the pickling pause policies, unpickled on resume (also in
a fresh interpreter), and an unpicklable one failing the snapshot with its key and type named."""

import asyncio
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

from travik import Event, SessionPausePolicy, StopEvent, Workflow, WorkflowSnapshot, step

from test_workflow_runs import _wait_for_input_request


class Draft:
    """A value with no JSON form: inside a step it becomes a live session reference."""

    def __init__(self, title):
        self.title = title


class Hold(Event):
    pass


def review_steps(make=Draft):
    """Asks for approval, and holds the draft in an event that stays queued while the run waits for input."""

    @step
    async def ask(ctx, ev):
        request = Event("travik::InputRequestEvent", request_id="r1", prompt="Approve?", metadata=None)
        return [request, Hold(draft=make(ev.title))]

    @step(accepts=["Hold", "travik::InputResponseEvent"], max_concurrency=1)
    def finish(ctx, ev):
        if ev.event_type == "Hold":
            ctx.set("draft", ev.draft)
        else:
            ctx.set("answer", ev.response)
        draft, answer = ctx.get("draft"), ctx.get("answer")
        if draft is not None and answer is not None:
            return StopEvent(result=f"{draft.title} approved by {answer['name']}")

    return [ask, finish]


async def _paused_run(make=Draft, policy=None):
    handler = await Workflow("review", review_steps(make), session_pause_policy=policy).run(title="Spec")
    await asyncio.wait_for(_wait_for_input_request(handler), 5)
    return handler


async def _answer(handler):
    await handler.respond_to_input("r1", {"name": "Ada"})
    return (await asyncio.wait_for(handler.result(), 10)).result


RESUME_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    sys.path.insert(0, {tests!r})
    from travik import Workflow
    from test_workflow_pickled_refs import review_steps

    async def main():
        handler = await Workflow.resume(sys.stdin.read(), review_steps())
        await handler.respond_to_input("r1", {{"name": "Ada"}})
        print((await handler.result()).result)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("policy", [None, SessionPausePolicy.PickleOrError, SessionPausePolicy.PickleOrSerialize])
async def test_a_live_reference_is_pickled_and_resumed_in_process(policy):
    handler = await _paused_run(policy=policy)
    text = await handler.snapshot()
    await handler.abort()
    snapshot = WorkflowSnapshot.from_json(text)
    records = snapshot.metadata()["__travik_serialized_session_refs"]
    ((key, record),) = records.items()
    assert record["type_tag"] == "__travik_pickled__"
    assert json.loads(text)["pending_events"][0]["data"] == {"draft": {"__travik_session_ref__": key}}
    resumed = await Workflow.resume(text, review_steps())
    assert await _answer(resumed) == "Spec approved by Ada"


async def test_pause_snapshot_resume_in_a_fresh_interpreter_unpickles_the_reference():
    handler = await _paused_run()
    text = await handler.snapshot()
    await handler.abort()
    script = RESUME_SCRIPT.format(tests=os.path.dirname(__file__))
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    out, err = await asyncio.wait_for(proc.communicate(text.encode()), 60)
    assert proc.returncode == 0, err.decode()
    assert out.decode().strip() == "Spec approved by Ada"


async def _snapshot_once_idle(handler):
    """A snapshot taken once no step runs and nothing is queued (the resumed run routes its pending events)."""
    for _ in range(500):
        try:
            text = await handler.snapshot()
        except RuntimeError as error:
            if "step task(s) are running" not in str(error):
                raise
        else:
            if not json.loads(text)["pending_events"]:
                return text
        await asyncio.sleep(0.01)
    raise AssertionError("the run never became idle")


async def test_a_resumed_run_snapshots_its_unpickled_reference_again():
    handler = await _paused_run()
    first = await handler.snapshot()
    await handler.abort()
    resumed = await Workflow.resume(first, review_steps())
    second = await _snapshot_once_idle(resumed)  # the queued Hold has been handled: no pending events left
    await resumed.abort()
    assert json.loads(second)["pending_events"] == []
    key = json.loads(first)["pending_events"][0]["data"]["draft"]["__travik_session_ref__"]
    records = json.loads(second)["metadata"]["__travik_serialized_session_refs"]
    assert records[key] == json.loads(first)["metadata"]["__travik_serialized_session_refs"][key]
    assert await _answer(await Workflow.resume(second, review_steps())) == "Spec approved by Ada"


UNPICKLABLE = re.escape("Workflow error: session refs cannot be serialized for snapshot: [\"") + (
    r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
) + re.escape(" (_thread.lock): TypeError: cannot pickle '_thread.lock' object\"]")


async def test_an_unpicklable_reference_fails_the_snapshot_naming_its_key_and_type():
    handler = await _paused_run(make=lambda title: threading.Lock())
    with pytest.raises(RuntimeError, match=f"^{UNPICKLABLE}$"):
        await handler.snapshot()
    # The failed snapshot leaves the run as it was.
    with pytest.raises(RuntimeError, match="cannot pickle"):
        await handler.snapshot()
    await handler.abort()


@pytest.mark.parametrize(
    "policy, check",
    [
        (SessionPausePolicy.HardError, "error"),
        (SessionPausePolicy.WarnDrop, "dropped"),
        (SessionPausePolicy.PickleOrSerialize, "dropped"),
    ],
)
async def test_other_policies_with_an_unpicklable_reference(policy, check):
    handler = await _paused_run(make=lambda title: threading.Lock(), policy=policy)
    if check == "error":
        with pytest.raises(RuntimeError, match=r"^Workflow error: session refs cannot be serialized for snapshot: \[\""):
            await handler.snapshot()
    else:
        metadata = json.loads(await handler.snapshot())["metadata"]
        assert len(metadata["__travik_dropped_session_refs"]) == 1
        assert "__travik_serialized_session_refs" not in metadata
    await handler.abort()


class Badge:
    """A value that writes itself: captured through its hooks under PickleOrSerialize."""

    def __init__(self, title):
        self.title = title

    def __travik_serialize__(self):
        return self.title.encode()

    @classmethod
    def __travik_deserialize__(cls, data):
        return cls(data.decode() + " (rebuilt)")


@pytest.mark.parametrize("make, tag, result", [
    (Badge, "test_workflow_pickled_refs.Badge", "Spec (rebuilt) approved by Ada"),
    (Draft, "__travik_pickled__", "Spec approved by Ada"),
])
async def test_resume_with_session_refs_rebuilds_hooked_and_pickled_references(make, tag, result):
    handler = await _paused_run(make=make, policy=SessionPausePolicy.PickleOrSerialize)
    text = await handler.snapshot()
    await handler.abort()
    records = json.loads(text)["metadata"]["__travik_serialized_session_refs"]
    assert [record["type_tag"] for record in records.values()] == [tag]
    resumed = await Workflow.resume_with_session_refs(text, review_steps(make))
    assert await _answer(resumed) == result
