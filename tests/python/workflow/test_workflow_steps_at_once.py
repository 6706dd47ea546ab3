"""Coroutine steps of a run on the loop's thread start at once: the part before their first suspension runs
inside a real asyncio task that goes on running them when they suspend, with the same outcomes, texts and
context as a run on the workers."""

import asyncio
import contextvars
import os
import subprocess
import sys

import pytest

from travik import Event, StopEvent, Workflow, step

START = "travik::StartEvent"
marker = contextvars.ContextVar("marker", default="unset")


def on_workers(steps):
    """The same steps plus a plain one that never runs: a run with a plain step stays on the workers."""

    @step(accepts=["NeverSent"])
    def plain(ctx, ev):
        return None

    return [*steps, plain]


async def outcome(steps):
    handler = await Workflow("once", steps).run()
    try:
        return ("ok", (await asyncio.wait_for(handler.result(), 10)).result)
    except RuntimeError as error:
        return ("error", str(error))


def failing_steps():
    @step
    async def raises_at_once(ctx, ev):
        raise KeyError("missing")

    @step
    async def cancelled_at_once(ctx, ev):
        raise asyncio.CancelledError()

    @step
    async def cancelled_later(ctx, ev):
        await asyncio.sleep(0)
        raise asyncio.CancelledError()

    @step
    async def cancels_its_own_task_and_returns(ctx, ev):
        asyncio.current_task().cancel()
        return StopEvent(result="too late")

    @step
    async def returns_a_number(ctx, ev):
        return 5

    @step
    async def raises_after_a_future(ctx, ev):
        future = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.001, future.set_result, None)
        await future
        raise ValueError("late")

    return [
        raises_at_once,
        cancelled_at_once,
        cancelled_later,
        cancels_its_own_task_and_returns,
        returns_a_number,
        raises_after_a_future,
    ]


@pytest.mark.parametrize("function", failing_steps(), ids=lambda f: f.name)
async def test_a_step_fails_with_the_same_text_on_the_loop_thread_and_on_the_workers(function):
    here = await outcome([function])
    there = await outcome(on_workers([function]))
    assert here[0] == "error"
    assert here == there


async def test_a_step_runs_inside_one_task_before_and_after_it_suspends():
    seen = {}

    @step
    async def timed(ctx, ev):
        first = asyncio.current_task()
        # asyncio.timeout needs a current task, and cancels that task when the time is up.
        async with asyncio.timeout(5):
            await asyncio.sleep(0)
        seen["same task"] = asyncio.current_task() is first and first is not None
        try:
            async with asyncio.timeout(0.01):
                await asyncio.sleep(10)
        except TimeoutError:
            seen["timed out"] = True
        return StopEvent(result="done")

    assert await outcome([timed]) == ("ok", "done")
    assert seen == {"same task": True, "timed out": True}


async def test_what_a_step_sets_before_it_suspends_stays_in_its_own_context():
    seen = []

    @step
    async def first(ctx, ev):
        marker.set("first")
        await asyncio.sleep(0)
        seen.append(marker.get())
        return Event("Next")

    @step(accepts=["Next"])
    async def second(ctx, ev):
        seen.append(marker.get())
        return StopEvent(result="ok")

    marker.set("caller")
    assert await outcome([first, second]) == ("ok", "ok")
    assert seen == ["first", "caller"]
    assert marker.get() == "caller"


async def test_a_step_cancelled_by_its_deadline_right_after_it_suspends_sees_the_cancel():
    from travik import WorkflowBuilder

    cancelled = asyncio.Event()

    @step
    async def stuck(ctx, ev):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    workflow = WorkflowBuilder("slow").step(stuck).step_timeout(0.001).build()
    handler = await workflow.run()
    with pytest.raises(RuntimeError, match="^Workflow error: step 'stuck' timed out after 1ms$"):
        await handler.result()
    await asyncio.wait_for(cancelled.wait(), 5)


async def test_steps_that_send_events_before_suspending_deliver_them_in_order():
    got = []

    @step
    async def burst(ctx, ev):
        for k in range(100):
            ctx.send_event(Event("Item", k=k))
        await asyncio.sleep(0)
        ctx.send_event(Event("Item", k=100))

    @step(accepts=["Item"])
    async def take(ctx, ev):
        got.append(ev.k)
        return StopEvent(result=len(got)) if len(got) == 101 else None

    assert await outcome([burst, take]) == ("ok", 101)
    assert got == list(range(101))


async def test_steps_started_together_each_keep_their_own_task_once_they_suspend():
    width = 40
    tasks = {}
    outcomes = []

    @step
    async def split(ctx, ev):
        return [Event("Item", k=k) for k in range(width)]

    @step(accepts=["Item"])
    async def work(ctx, ev):
        if ev.k % 3 == 0:
            # Only this step's task is cancelled when its time is up.
            try:
                async with asyncio.timeout(0.01):
                    await asyncio.sleep(10)
            except TimeoutError:
                outcomes.append("timed out")
        elif ev.k % 3 == 1:
            first = asyncio.current_task()
            await asyncio.sleep(0.02)
            assert asyncio.current_task() is first
            tasks[ev.k] = first
            outcomes.append("slept")
        else:
            outcomes.append("at once")
        return Event("Done")

    done = []

    @step(accepts=["Done"])
    async def gather(ctx, ev):
        done.append(1)
        return StopEvent(result=len(done)) if len(done) == width else None

    assert await outcome([split, work, gather]) == ("ok", width)
    assert sorted(outcomes) == sorted(["timed out"] * 14 + ["slept"] * 13 + ["at once"] * 13)
    assert len({id(task) for task in tasks.values()}) == len(tasks) == 13


async def stream_records(steps):
    """The run's stream without timings: (type, record fields) in order."""
    handler = await Workflow("records", steps).run()
    seen = []
    async for event in handler.stream_events():
        record = event.to_dict()
        record.pop("duration_ms", None)
        record.pop("run_id", None)
        seen.append((event.event_type, sorted(record.items())))
    try:
        await handler.result()
    except RuntimeError:
        pass
    return seen


def recorded_steps():
    @step
    async def first(ctx, ev):
        ctx.write_event_to_stream(Event("Note", at="first"))
        return Event("Next")

    @step(accepts=["Next"])
    async def second(ctx, ev):
        await asyncio.sleep(0)
        ctx.write_event_to_stream(Event("Note", at="second"))
        return Event("Last")

    @step(accepts=["Last"])
    async def last(ctx, ev):
        raise ValueError("stop here")

    return [first, second, last]


async def test_a_chain_streams_the_same_records_on_the_loop_thread_and_on_the_workers():
    here = await stream_records(recorded_steps())
    there = await stream_records(on_workers(recorded_steps()))
    assert here == there
    kinds = [dict(fields).get("kind", name) for name, fields in here]
    assert kinds[:4] == ["event_routed", "step_started", "Note", "step_completed"]
    assert kinds.count("step_failed") == 1


async def test_events_handed_between_steps_keep_their_data_wherever_they_are_still_held():
    payload = {"text": "x" * 100, "items": list(range(20)), "nested": {"a": [1, {"b": None}]}}
    kept = []
    seen = []

    @step
    async def emit(ctx, ev):
        single = Event("One", **payload)
        kept.append(single)  # still held by the step's module: must not be emptied
        return single

    @step(accepts=["One"])
    async def both_a(ctx, ev):
        seen.append(("a", ev.to_dict()))
        many = [Event("Two", **payload), Event("Two", **payload)]
        kept.append(many)
        return many

    @step(accepts=["One"])
    async def both_b(ctx, ev):
        seen.append(("b", ev.to_dict()))
        return Event("Unkept", **payload)

    @step(accepts=["Two", "Unkept"])
    async def finish(ctx, ev):
        seen.append((ev.event_type, ev.to_dict()))
        return StopEvent(result=len(seen)) if len(seen) == 5 else None

    assert await outcome([emit, both_a, both_b, finish]) == ("ok", 5)
    assert all(record == payload for _, record in seen)
    assert sorted(name for name, _ in seen) == ["Two", "Two", "Unkept", "a", "b"]
    assert kept[0].to_dict() == payload
    assert [event.to_dict() for event in kept[1]] == [payload, payload]


EXITING_CHILD = """
import asyncio
from travik import Workflow, step

@step
async def leave(ctx, ev):
    raise SystemExit(3)

async def main():
    handler = await Workflow("exit", [leave]).run()
    try:
        await asyncio.wait_for(handler.result(), 5)
    except RuntimeError as error:
        print(error)

asyncio.run(main())
print("the loop went on")
"""


def test_system_exit_raised_by_a_step_still_leaves_the_loop():
    env = {key: value for key, value in os.environ.items() if key != "TRAVIK_LOG"}
    done = subprocess.run([sys.executable, "-c", EXITING_CHILD], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 3, done.stdout + done.stderr
    assert "the loop went on" not in done.stdout
