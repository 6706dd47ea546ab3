"""Python workflows end to end: realistic shapes as a table, then errors, state, streams, input and control."""

import asyncio
import sqlite3
import threading
import time

import pytest

from travik import Context, Event, StartEvent, StopEvent, Workflow, step


# ---- workflows used by the table -------------------------------------------------------------------------


class Parsed(Event):
    pass


class Big(Event):
    pass


class Small(Event):
    pass


class Part(Event):
    pass


class Tick(Event):
    pass


def linear_chain():
    @step
    async def parse(ctx, ev: StartEvent):
        return Parsed(words=ev.text.split())

    @step
    def count(ctx, ev: Parsed):  # a plain step between two async ones
        return Event("Counted", n=len(ev.words))

    @step(accepts=["Counted"])
    async def finish(ctx, ev):
        return StopEvent(result={"words": ev.n})

    return Workflow("chain", [parse, count, finish]), {"text": "a b c"}, {"words": 3}


def branching():
    @step
    async def classify(ctx, ev):
        return Big(n=ev.n) if ev.n > 10 else Small(n=ev.n)

    @step
    async def big(ctx, ev: Big):
        return StopEvent(result=f"big {ev.n}")

    @step
    async def small(ctx, ev: Small):
        return StopEvent(result=f"small {ev.n}")

    return Workflow("branch", [classify, big, small]), {"n": 3}, "small 3"


def fan_out():
    @step
    async def split(ctx, ev):
        ctx.set("expected", len(ev.items))
        for item in ev.items:
            ctx.send_event(Part(value=item))

    @step(max_concurrency=4)
    async def square(ctx, ev: Part):
        return Event("Squared", value=ev.value * ev.value)

    @step(accepts=["Squared"], max_concurrency=1)  # one read-modify-write at a time
    def collect(ctx, ev):
        got = ctx.get("got", []) + [ev.value]
        ctx.set("got", got)
        if len(got) == ctx.get("expected"):
            return StopEvent(result=sorted(got))

    return Workflow("fan", [split, square, collect]), {"items": list(range(8))}, [i * i for i in range(8)]


def loop_with_counter():
    @step
    async def start(ctx, ev):
        ctx.state["counter"] = 0
        return Tick()

    @step
    async def tick(ctx, ev: Tick):
        ctx.state["counter"] = ctx.state["counter"] + 1
        if ctx.state["counter"] == 25:
            return StopEvent(result=ctx.get("counter"))
        return Tick()

    return Workflow("loop", [start, tick]), {}, 25


@pytest.mark.parametrize("build", [linear_chain, branching, fan_out, loop_with_counter])
async def test_realistic_workflows(build):
    workflow, kwargs, expected = build()
    handler = await workflow.run(**kwargs)
    result = await handler.result()
    assert result.result == expected
    assert result.event_type == "travik::StopEvent"
    # The same description runs again from scratch.
    assert (await (await workflow.run(**kwargs)).result()).result == expected


# ---- failures and their exact texts ----------------------------------------------------------------------


def _raises_value_error(ctx, ev):
    raise ValueError("boom")


async def _returns_tuple(ctx, ev):
    return (StopEvent(result=1),)


def _returns_list_with_int(ctx, ev):
    return [Event("Later"), 1]


def _returns_coroutine(ctx, ev):
    async def inner():
        return None

    return inner()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.parametrize(
    "function, text",
    [
        (_raises_value_error, "Workflow error: step 'f' failed: Workflow error: ValueError: boom"),
        (
            _returns_tuple,
            "Workflow error: step 'f' failed: Workflow error: step must return an Event, list of Events, or None: "
            "'tuple' object is not an instance of 'Event'",
        ),
        (
            _returns_list_with_int,
            "Workflow error: step 'f' failed: Workflow error: 'int' object is not an instance of 'Event'",
        ),
        (
            _returns_coroutine,
            "Workflow error: step 'f' failed: Workflow error: step must return an Event, list of Events, or None: "
            "'coroutine' object is not an instance of 'Event'",
        ),
    ],
)
async def test_step_failures(function, text):
    function.__name__ = "f"
    workflow = Workflow("failing", [step(function)])
    handler = await workflow.run()
    with pytest.raises(RuntimeError) as raised:
        await handler.result()
    assert str(raised.value) == text


async def test_empty_workflow_is_a_value_error():
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        await Workflow("empty", []).run()


async def test_run_timeout_is_timeout_error_even_while_a_plain_step_blocks():
    release = threading.Event()

    @step
    def stuck(ctx, ev):
        release.wait(10)

    handler = await Workflow("slow", [stuck], timeout=0.2).run()
    started = time.monotonic()
    try:
        with pytest.raises(TimeoutError, match="^workflow timed out after"):
            await handler.result()
        assert time.monotonic() - started < 5
    finally:
        release.set()


async def test_run_and_handler_keep_the_asyncio_loop_free():
    @step
    async def slow(ctx, ev):
        await asyncio.sleep(0.2)
        return StopEvent(result="done")

    # Imported here: fresh interpreters import this module for its helpers without tests/support on their path.
    from loop_turns import loop_turns_during

    async def run():
        return await (await Workflow("free", [slow]).run()).result()

    result, ticks = await loop_turns_during(run())
    assert result.result == "done"
    assert ticks >= 5


# ---- state ------------------------------------------------------------------------------------------------


async def test_state_tiers_and_the_latest_write_wins():
    seen = {}

    @step
    def store(ctx, ev):
        lock = threading.Lock()  # cannot be pickled: the live tier
        ctx.set("raw", bytearray(b"ab"))
        ctx.set("json", {"b": 1, "a": (1, 2)})
        ctx.set("pickled", {1, 2})
        ctx.set("live", lock)
        seen["raw"] = ctx.get("raw")
        seen["json"] = ctx.get("json")
        seen["pickled"] = ctx.get("pickled")
        seen["live_is_same"] = ctx.get("live") is lock
        seen["missing"] = ctx.get("missing", "dflt")
        seen["bytes_of_json"] = ctx.get_bytes("json", [104, 105])
        # A later write in another tier replaces the earlier value.
        ctx.set("k", 5)
        ctx.set("k", lock)
        seen["durable_then_live"] = ctx.get("k") is lock
        ctx.set("k", 6)
        seen["live_then_durable"] = ctx.get("k")
        seen["session_sees_no_stale"] = ctx.session.get("k")
        return StopEvent(result=None)

    await (await Workflow("state", [store]).run()).result()
    assert seen == {
        "raw": b"ab",
        "json": {"a": [1, 2], "b": 1},
        "pickled": {1, 2},
        "live_is_same": True,
        "missing": "dflt",
        "bytes_of_json": b"hi",
        "durable_then_live": True,
        "live_then_durable": 6,
        "session_sees_no_stale": None,
    }


async def test_namespace_errors():
    errors = {}

    @step
    def probe(ctx, ev):
        ns = ctx.state
        try:
            ns["absent"]
        except KeyError as error:
            errors["key"] = error.args
        try:
            del ns["x"]
        except NotImplementedError as error:
            errors["del"] = str(error)
        try:
            ctx.set_bytes("x", bytearray(b"1"))
        except TypeError as error:
            errors["bytes"] = "data" in str(error)
        errors["contains"] = "absent" in ns
        errors["run_id"] = len(ctx.run_id())
        errors["repr"] = (repr(ctx), repr(ns), repr(ctx.session))
        return StopEvent()

    await (await Workflow("ns", [probe]).run()).result()
    assert errors == {
        "key": ("absent",),
        "del": "can't delete item",
        "bytes": True,
        "contains": False,
        "run_id": 36,
        "repr": ("Context()", "StateNamespace()", "SessionNamespace()"),
    }


# ---- the event stream -------------------------------------------------------------------------------------


async def test_stream_yields_written_events_in_order_and_ends():
    @step
    async def writer(ctx, ev):
        for i in range(5):
            ctx.write_event_to_stream(Event("Progress", i=i))
        return StopEvent(result="ok")

    handler = await Workflow("stream", [writer]).run()
    seen = []
    async for event in handler.stream_events():
        assert type(event) is Event
        seen.append(event.event_type)
        if event.event_type == "Progress":
            seen[-1] = f"Progress{event.i}"
    progress = [name for name in seen if name.startswith("Progress")]
    assert progress == [f"Progress{i}" for i in range(5)]
    assert "travik::StreamEnd" not in seen
    assert (await handler.result()).result == "ok"
    with pytest.raises(StopAsyncIteration):
        await handler.stream_events().__anext__()


# ---- human input, abort, consumption ----------------------------------------------------------------------


def input_steps():
    @step
    async def ask(ctx, ev):
        return Event("travik::InputRequestEvent", request_id="r1", prompt="name?", metadata=None)

    @step(accepts=["travik::InputResponseEvent"])
    async def answer(ctx, ev):
        return StopEvent(result=f"hello {ev.response['name']}")

    return [ask, answer]


async def _wait_for_input_request(handler):
    """Waits until the run has taken up the input request (the engine's routing record on the stream)."""
    async for event in handler.stream_events():
        record = event.to_dict()
        if event.event_type == "travik::lifecycle" and record.get("event_type") == "travik::InputRequestEvent":
            return record


async def test_a_snapshot_taken_as_soon_as_input_is_asked_for_succeeds():
    # The step that asked has ended once its request is taken up: the snapshot never finds it still running.
    for _ in range(40):
        handler = await Workflow("human", input_steps()).run()
        await asyncio.wait_for(_wait_for_input_request(handler), 5)
        await handler.snapshot()
        await handler.abort()


async def test_human_input_answered_from_the_handler():
    handler = await Workflow("human", input_steps()).run()
    await asyncio.wait_for(_wait_for_input_request(handler), 5)
    await handler.respond_to_input("r1", {"name": "Ada"})
    assert (await handler.result()).result == "hello Ada"


async def test_abort_is_not_queued_behind_a_snapshot_of_a_busy_run():
    started, gate = asyncio.Event(), asyncio.Event()

    @step
    async def busy(ctx, ev):
        started.set()
        await gate.wait()

    handler = await Workflow("busy", [busy]).run()
    await asyncio.wait_for(started.wait(), 5)
    snapshot = asyncio.ensure_future(handler.snapshot())
    await asyncio.wait_for(handler.abort(), 2)
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await asyncio.wait_for(handler.result(), 5)
    gate.set()
    with pytest.raises(RuntimeError):
        await asyncio.wait_for(snapshot, 5)


async def test_a_consumed_handler_refuses_further_calls():
    @step
    async def done(ctx, ev):
        return StopEvent(result=1)

    handler = await Workflow("once", [done]).run()
    await handler.result()
    for call in (handler.result, handler.abort, handler.snapshot, handler.usage_total):
        pending = call()  # the refusal comes through the future, not from the call
        with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
            await pending
    assert repr(handler) == "WorkflowHandler(...)"


def _ended_runs():
    @step
    async def done(ctx, ev: StartEvent):
        return StopEvent(result=1)

    @step
    async def boom(ctx, ev: StartEvent):
        raise ValueError("bad input")

    @step
    async def wait(ctx, ev: StartEvent):
        await asyncio.sleep(30)

    return {
        "finished": ([done], False, "^Workflow error: the run has ended$"),
        "failed": ([boom], False, "^Workflow error: step 'boom' failed: .*bad input"),
        "aborted": ([wait], True, "^Workflow error: workflow aborted$"),
    }


HANDLER_CALLS = {
    "pause": lambda h: h.pause(),
    "resume_in_place": lambda h: h.resume_in_place(),
    "abort": lambda h: h.abort(),
    "snapshot": lambda h: h.snapshot(),
    "respond_to_input": lambda h: h.respond_to_input("r1", {"name": "Ada"}),
}


@pytest.mark.parametrize("ending", ["finished", "failed", "aborted"])
@pytest.mark.parametrize("call", sorted(HANDLER_CALLS))
async def test_calls_after_the_run_ended_tell_how_it_ended(ending, call):
    steps, abort, text = _ended_runs()[ending]
    handler = await Workflow("ended", steps).run()
    if abort:
        await handler.abort()
    async for _ in handler.stream_events():  # ends once the run's loop has ended
        pass
    with pytest.raises(RuntimeError, match=text):
        await HANDLER_CALLS[call](handler)
    # The totals still answer, and the outcome is still there to read.
    assert (await handler.usage_total()).total_tokens == 0
    if ending == "finished":
        assert (await handler.result()).result == 1
    else:
        with pytest.raises(RuntimeError, match=text):
            await handler.result()
