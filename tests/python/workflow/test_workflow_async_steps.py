"""Async steps run as tasks of the loop that started the run: failures, cancellation at the step deadline,
contextvars isolation, and many steps at once."""

import asyncio
import contextvars

import pytest

from travik import (ChatMessage, CompletionModel, Event, Middleware, MiddlewareStack, StopEvent, Workflow,
                    WorkflowBuilder, step)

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


class Fixed(CompletionModel):
    def __init__(self):
        super().__init__(model_id="fixed")

    async def complete(self, messages, options=None):
        return {"model": "fixed", "content": "from the model"}


class PassOn(Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)


async def through_a_python_layer():
    model = MiddlewareStack().layer(PassOn()).apply(Fixed())
    return (await model.complete([ChatMessage.user("hi")])).content


async def a_child_run():
    @step
    async def child(ctx, ev):
        await asyncio.sleep(0)
        return StopEvent(result="from the child")

    return (await (await Workflow("child", [child]).run()).result()).result


# Work that runs on the loop's own thread, started by a step that itself runs there: each gets its turn on the
# loop even while the run's own work is being run.
@pytest.mark.parametrize(
    ("call", "expected"), [(through_a_python_layer, "from the model"), (a_child_run, "from the child")]
)
async def test_work_a_step_starts_on_its_own_loop_finishes(call, expected):
    @step
    async def parent(ctx, ev):
        return StopEvent(result=await call())

    handler = await Workflow("parent", [parent]).run()
    assert (await asyncio.wait_for(handler.result(), 10)).result == expected
