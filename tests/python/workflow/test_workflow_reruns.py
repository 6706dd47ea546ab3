"""One Workflow run many times: each run routes by the step wrappers as they are when it starts, and runs its
steps on its own caller's loop and context."""

import asyncio
import contextvars
import gc
import weakref

import pytest

from travik import Event, StopEvent, Workflow, step

CALLER = contextvars.ContextVar("caller", default="none")


def _routed(plain):
    """A start step that emits the event named in `plan`, then `x` (accepts A) and `y` (accepts Z), each ending
    the run with its own name; `plain` makes `y` a plain function."""
    plan = {"next": "A"}

    @step(accepts=["travik::StartEvent"])
    async def start(ctx, ev):
        return Event(plan["next"])

    @step(accepts=["A"])
    async def x(ctx, ev):
        return StopEvent(result="x")

    def y_body(ctx, ev):
        return StopEvent(result="y")

    if not plain:
        plain_body = y_body

        async def y_body(ctx, ev):
            return plain_body(ctx, ev)

    y_body.__name__ = "y"
    y = step(y_body, accepts=["Z"])
    return Workflow("routed", [start, x, y]), plan, x, y


async def _result(workflow):
    return (await (await workflow.run()).result()).result


def _add(plan, x, y):
    x.accepts = ["A", "B"]
    plan["next"] = "B"


def _replace(plan, x, y):
    x.accepts = ["Z"]
    y.accepts = ["A"]


def _limit(plan, x, y):
    x.max_concurrency = 1
    x.accepts = ["Z"]
    y.accepts = ["A"]


def _restore(plan, x, y):
    plan["next"] = "A"
    x.accepts, x.max_concurrency = ["A"], 0
    y.accepts = ["Z"]


@pytest.mark.parametrize("plain", [False, True], ids=["async", "plain"])
@pytest.mark.parametrize(
    "change, expected", [(_add, "x"), (_replace, "y"), (_limit, "y")], ids=["accepts-added", "replaced", "limited"]
)
async def test_a_run_routes_by_the_wrappers_as_they_are_when_it_starts(plain, change, expected):
    workflow, plan, x, y = _routed(plain)
    assert await _result(workflow) == "x"
    change(plan, x, y)
    assert await _result(workflow) == expected
    _restore(plan, x, y)
    assert await _result(workflow) == "x"


async def test_a_run_fails_when_the_only_step_for_its_event_stopped_accepting_it():
    workflow, plan, x, y = _routed(False)
    assert await _result(workflow) == "x"
    x.accepts = ["Z"]
    with pytest.raises(RuntimeError, match="^Workflow error: no handler for event type: A$"):
        await _result(workflow)
    x.accepts = ["A"]
    assert await _result(workflow) == "x"


def _caller_workflow():
    @step
    async def first(ctx, ev):
        await asyncio.sleep(0)
        return Event("Next")

    @step(accepts=["Next"])
    async def second(ctx, ev):
        return StopEvent(result=(CALLER.get(), id(asyncio.get_running_loop())))

    return Workflow("caller", [first, second])


async def test_runs_at_once_each_see_their_own_callers_context():
    workflow = _caller_workflow()

    async def run_as(name):
        CALLER.set(name)
        return (await _result(workflow))[0]

    assert await asyncio.gather(*(run_as(f"c{k}") for k in range(8))) == [f"c{k}" for k in range(8)]
    assert await _result(workflow) == ["none", id(asyncio.get_running_loop())]


def test_runs_on_one_loop_after_another_each_run_on_their_own_loop():
    workflow = _caller_workflow()

    async def once():
        return (await _result(workflow))[1] == id(asyncio.get_running_loop())

    assert [asyncio.run(once()) for _ in range(3)] == [True, True, True]


async def test_a_workflow_its_own_step_refers_to_is_collected():
    def make():
        holder = {}

        async def only(ctx, ev):
            return StopEvent(result=holder["workflow"] is not None)

        holder["workflow"] = Workflow("self", [step(only)])
        return holder["workflow"], weakref.ref(only)

    workflow, function = make()
    assert await _result(workflow) is True
    del workflow
    gc.collect()
    assert function() is None
