"""A run of coroutine steps and the wait for its result share the loop's turns: a short run ends and hands its
result over in one turn, and a caller sees the same outcome, events and errors however and whenever it waits."""

import asyncio

import pytest

from travik import Event, StopEvent, Workflow, step


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts its turns: each pass of the loop over its ready callbacks."""

    turns = 0

    def _run_once(self):
        self.turns += 1
        super()._run_once()


def run_on_counting_loop(main):
    loop = CountingLoop()
    try:
        return loop.run_until_complete(main(loop))
    finally:
        loop.close()


def returns_at_once():
    @step
    async def only(ctx, ev):
        ctx.write_event_to_stream(Event("Progress", n=1))
        return StopEvent(result=7)

    return only


def raises_at_once():
    @step
    async def only(ctx, ev):
        ctx.write_event_to_stream(Event("Progress", n=1))
        raise ValueError("boom")

    return only


def suspends_once():
    @step
    async def only(ctx, ev):
        ctx.write_event_to_stream(Event("Progress", n=1))
        await asyncio.sleep(0)
        return StopEvent(result=7)

    return only


# (shape, outcome, turns of the loop the caller's wait takes at most)
SHAPES = [
    (returns_at_once, 7, 2),
    (raises_at_once, "Workflow error: step 'only' failed: Workflow error: ValueError: boom", 2),
    (suspends_once, 7, 5),
]


async def outcome_of(awaitable):
    try:
        return (await awaitable).result
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("shape, outcome, most_turns", SHAPES, ids=[s[0].__name__ for s in SHAPES])
def test_the_wait_for_a_short_runs_result_ends_in_the_turns_the_run_takes(shape, outcome, most_turns):
    workflow = Workflow("turns", [shape()])

    async def main(loop):
        for _ in range(3):  # the loop's own first-use costs stay out of the count
            await outcome_of((await workflow.run()).result())
        handler = await workflow.run()
        before = loop.turns
        got = await outcome_of(handler.result())
        return got, loop.turns - before

    got, turns = run_on_counting_loop(main)
    assert got == outcome
    assert turns <= most_turns


async def wait_at_once(handler):
    return await outcome_of(handler.result()), None


async def wait_after_the_run_ended(handler):
    for _ in range(10):
        await asyncio.sleep(0)
    return await outcome_of(handler.result()), None


async def wait_in_another_task(handler):
    return await asyncio.ensure_future(outcome_of(handler.result())), None


async def wait_while_reading_the_stream(handler):
    waiting = asyncio.ensure_future(outcome_of(handler.result()))
    seen = [event.event_type async for event in handler.stream_events()]
    return await waiting, seen


async def read_the_stream_then_wait(handler):
    seen = [event.event_type async for event in handler.stream_events()]
    return await outcome_of(handler.result()), seen


WAITS = [wait_at_once, wait_after_the_run_ended, wait_in_another_task, wait_while_reading_the_stream,
         read_the_stream_then_wait]


@pytest.mark.parametrize("wait", WAITS, ids=[w.__name__ for w in WAITS])
@pytest.mark.parametrize("shape, outcome, _turns", SHAPES, ids=[s[0].__name__ for s in SHAPES])
async def test_a_caller_sees_the_same_outcome_and_events_however_it_waits(shape, outcome, _turns, wait):
    handler = await Workflow("waits", [shape()]).run()
    got, seen = await asyncio.wait_for(wait(handler), 5)
    assert got == outcome
    if seen is not None:
        assert [name for name in seen if name == "Progress"] == ["Progress"]
        assert "travik::StreamEnd" not in seen

