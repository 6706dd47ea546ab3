"""Async steps run as tasks of the loop that started the run: failures, cancellation at the step deadline,
contextvars isolation, and many steps at once."""

import asyncio
import contextvars

import pytest

from travik import Event, StopEvent, Workflow, WorkflowBuilder, step

request_id = contextvars.ContextVar("request_id", default="unset")


async def test_failures_keep_their_texts():
    @step
    async def raises_in_the_body(ctx, ev):
        await asyncio.sleep(0)
        raise KeyError("missing")

    @step
    async def takes_one_argument(ev):  # called with (ctx, ev): fails before any coroutine exists
        return None

    cases = [
        (raises_in_the_body, "Workflow error: step 'raises_in_the_body' failed: Workflow error: KeyError: 'missing'"),
        (
            takes_one_argument,
            "Workflow error: step 'takes_one_argument' failed: Workflow error: TypeError: "
            "test_failures_keep_their_texts.<locals>.takes_one_argument() takes 1 positional argument but 2 were given",
        ),
    ]
    for function, text in cases:
        handler = await Workflow("failing", [function]).run()
        with pytest.raises(RuntimeError) as raised:
            await handler.result()
        assert str(raised.value) == text


async def test_step_deadline_cancels_the_loop_task():
    cancelled = asyncio.Event()

    @step
    async def stuck(ctx, ev):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return StopEvent(result="late")

    workflow = WorkflowBuilder("slow").step(stuck).step_timeout(0.05).build()
    handler = await workflow.run()
    with pytest.raises(RuntimeError, match="^Workflow error: step 'stuck' timed out after 50ms$"):
        await handler.result()
    await asyncio.wait_for(cancelled.wait(), 5)


async def test_each_step_sees_its_own_copy_of_the_callers_context():
    seen = []

    @step
    async def first(ctx, ev):
        seen.append(request_id.get())
        request_id.set("set-by-first")
        return Event("Next")

    @step(accepts=["Next"])
    async def second(ctx, ev):
        seen.append(request_id.get())
        return StopEvent(result="ok")

    request_id.set("caller")
    result = await (await Workflow("ctx", [first, second]).run()).result()
    assert result.result == "ok"
    assert seen == ["caller", "caller"]
    assert request_id.get() == "caller"


async def test_a_wide_fan_out_delivers_every_result():
    width = 500

    @step
    async def split(ctx, ev):
        return [Event("Item", k=k) for k in range(width)]

    @step(accepts=["Item"])
    async def square(ctx, ev):
        if ev.k % 2:
            await asyncio.sleep(0)  # half of them suspend once
        return Event("Squared", value=ev.k * ev.k)

    total = 0
    count = 0

    @step(accepts=["Squared"])
    async def gather(ctx, ev):
        nonlocal total, count
        total += ev.value
        count += 1
        return StopEvent(result=total) if count == width else None

    result = await (await Workflow("fan", [split, square, gather]).run()).result()
    assert result.result == sum(k * k for k in range(width))
