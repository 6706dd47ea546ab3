"""How a run's Python steps reach its usage totals, its session-reference registry and the typed state tier."""

import asyncio
import threading
from dataclasses import dataclass

import pytest

from travik import Event, SessionRefRegistry, StopEvent, TravikState, UsageEvent, Workflow, WorkflowResult, step


class Carry(Event):
    pass


# ---- usage records written from a step -------------------------------------------------------------------


async def test_usage_event_written_from_a_step_counts_in_the_run_totals():
    refused = {}

    @step
    async def call_model(ctx, ev):
        for _ in range(2):
            ctx.write_event_to_stream(
                UsageEvent(provider="p", model="m", prompt_tokens=3, completion_tokens=4, total_tokens=7, cost_usd=0.25)
            )
        ctx.write_event_to_stream(UsageEvent(provider="p", model="m", reasoning_tokens=5))  # no cost: adds nothing
        ctx.write_event_to_stream(Event("UsageEvent", prompt_tokens=100))  # only a name: not counted
        try:
            ctx.send_event(UsageEvent(provider="p", model="m"))
        except TypeError as error:
            refused["send"] = "Event" in str(error)
        return StopEvent(result="done")

    handler = await Workflow("usage", [call_model]).run()
    result = await handler.result()
    totals = result.usage_total  # what handler.usage_total() read last, once the usage task has caught up
    counters = ("prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens")
    assert {name: getattr(totals, name) for name in counters} == {
        "prompt_tokens": 6,
        "completion_tokens": 8,
        "total_tokens": 14,
        "reasoning_tokens": 5,
        "cached_input_tokens": 0,
    }
    assert result.cost_total_usd == 0.5
    assert refused == {"send": True}


# ---- the run's session registry inside steps -------------------------------------------------------------


def live_object_steps(kind):
    lock = threading.Lock()  # neither JSON nor picklable: travels as a session reference
    seen = {}

    if kind == "async":

        @step
        async def make(ctx, ev):
            await asyncio.sleep(0)  # the registry stays current across an await
            return Carry(conn=lock, n=1)

        @step
        async def use(ctx, ev: Carry):
            seen["same"] = ev.conn is lock
            return StopEvent(result=ev.n)

    else:

        @step
        def make(ctx, ev):
            return Carry(conn=lock, n=1)

        @step
        def use(ctx, ev: Carry):
            seen["same"] = ev.conn is lock
            return StopEvent(result=ev.n)

    return [make, use], seen


@pytest.mark.parametrize("kind", ["async", "sync"])
async def test_live_object_in_event_data_converts_inside_a_step(kind):
    steps, seen = live_object_steps(kind)
    result = await (await Workflow(f"live_{kind}", steps).run()).result()
    assert result.result == 1
    assert seen == {"same": True}


# ---- TravikState through Context -------------------------------------------------------------------------


class Connection:
    def __init__(self, path):
        self.path = path


@dataclass
class Job(TravikState):
    input_path: str = ""
    conn: object = None
    count: int = 0

    class Meta:
        transient = {"conn"}


@dataclass
class Inner(TravikState):
    value: int = 0


@dataclass
class Outer(TravikState):
    inner: Inner = None


async def test_travik_state_set_and_get_through_the_context():
    conn = Connection("/data/in.csv")
    seen = {}

    @step
    def first(ctx, ev):
        ctx.set("job", Job(input_path="/data/in.csv", conn=conn, count=2))
        ctx.state["outer"] = Outer(inner=Inner(value=7))
        return Carry(n=1)

    @step
    def second(ctx, ev: Carry):
        job = ctx.get("job")
        seen["job"] = (type(job) is Job, job.input_path, job.conn is conn, job.count)
        seen["entries"] = (ctx.get("job.count"), ctx.get("job.__travik_meta__")["class_name"], ctx.get("job"))
        outer = ctx.state["outer"]
        seen["nested"] = (type(outer.inner) is Inner, outer.inner.value)
        ctx.set("job", 5)  # a plain value replaces the state object
        seen["replaced"] = ctx.get("job")
        return StopEvent()

    await (await Workflow("typed", [first, second]).run()).result()
    assert seen["job"] == (True, "/data/in.csv", True, 2)
    assert seen["entries"][:2] == (2, "Job")
    assert seen["nested"] == (True, 7)
    assert seen["replaced"] == 5


# ---- WorkflowResult and its registry ---------------------------------------------------------------------


async def test_result_shares_the_run_registry_and_a_given_one():
    lock = threading.Lock()

    @step
    async def finish(ctx, ev):
        return StopEvent(result={"conn": lock})

    result = await (await Workflow("refs", [finish]).run()).result()
    assert result.result["conn"] is lock
    assert isinstance(result.session_refs, SessionRefRegistry) and result.session_refs is not result.session_refs
    assert result.session_refs.len() >= 1  # the run's own registry, holding the lock

    given = SessionRefRegistry()
    built = WorkflowResult(StopEvent(result=1), given)
    assert isinstance(built.session_refs, SessionRefRegistry) and built.session_refs.is_empty()
    assert WorkflowResult(StopEvent(result=1)).session_refs is not None
    with pytest.raises(TypeError, match="session_refs"):
        WorkflowResult(StopEvent(result=1), session_refs={})
