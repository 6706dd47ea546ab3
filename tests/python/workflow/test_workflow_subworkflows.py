"""Sub-workflow steps: the two step classes and their argument errors, the builder methods that add them, and
parent runs that run child workflows to results, in parallel, with retries, timeouts and abort."""

import asyncio
import functools
import math
import os
import threading

import _travik_testing as hooks
import pytest

from travik import (
    Event,
    JoinStrategy,
    ParallelSubWorkflowsStep,
    RetryConfig,
    StopEvent,
    SubWorkflowStep,
    Workflow,
    WorkflowBuilder,
    step,
)

START = "travik::StartEvent"
NO_RETRY = RetryConfig(max_retries=0)


def quick_retries(n):
    return RetryConfig(max_retries=n, initial_delay_ms=1, max_delay_ms=1, jitter=False)


def child_returning(result, delay=0.0, name="child"):
    @step
    async def produce(ctx, ev):
        await asyncio.sleep(delay)
        return StopEvent(result=result)

    return Workflow(name, [produce])


@step
async def noop(ctx, ev):
    return None


# ---- the step classes -------------------------------------------------------------------------------------


def test_sub_workflow_step_attributes_and_repr():
    child = Workflow("child", [noop])
    s = SubWorkflowStep("s", ["A"], ["s::output"], child)
    assert (s.name, s.accepts, s.emits) == ("s", ["A"], ["s::output"])
    assert repr(s) == 'SubWorkflowStep(name=\'s\', accepts=["A"], emits=["s::output"])'
    assert hooks.sub_workflow_step_settings(s) == (None, None)
    # Each read makes a new list; changing one changes nothing.
    s.accepts.append("B")
    assert s.accepts == ["A"]
    # The name is written as is between single quotes; list items are quoted and escaped.
    odd = SubWorkflowStep(name="it's", accepts=('a"b', "t\tc"), emits=[], workflow=child, timeout=0)
    assert repr(odd) == 'SubWorkflowStep(name=\'it\'s\', accepts=["a\\"b", "t\\tc"], emits=[])'
    assert hooks.sub_workflow_step_settings(odd) == (0.0, None)
    for attribute in ("name", "accepts", "emits"):
        with pytest.raises(AttributeError):
            setattr(s, attribute, "x")
    with pytest.raises(TypeError):

        class Sub(SubWorkflowStep):
            pass


def test_sub_workflow_step_keeps_a_copy_of_its_retry_config():
    config = RetryConfig(max_retries=2)
    s = SubWorkflowStep("s", ["A"], [], Workflow("child", [noop]), timeout=1.5, retry_config=config)
    config.max_retries = 7
    assert hooks.sub_workflow_step_settings(s) == (1.5, 2)


def test_parallel_step_attributes_and_repr():
    child = Workflow("child", [noop])
    a = SubWorkflowStep("a", ["A"], [], child)
    p = ParallelSubWorkflowsStep("fan'out", ["A"], ("x",), [a, a, a])
    assert (p.name, p.accepts, p.emits) == ("fan'out", ["A"], ["x"])
    assert p.join_strategy is JoinStrategy.WaitAll
    assert repr(p) == "ParallelSubWorkflowsStep(name='fan'out', branches=3, join_strategy=WaitAll)"
    first = ParallelSubWorkflowsStep("p", [], [], (), join_strategy=JoinStrategy.FirstCompletes)
    assert first.join_strategy is JoinStrategy.FirstCompletes
    assert repr(first) == "ParallelSubWorkflowsStep(name='p', branches=0, join_strategy=FirstCompletes)"
    with pytest.raises(AttributeError):
        p.join_strategy = JoinStrategy.WaitAll


def test_join_strategy_members():
    assert repr(JoinStrategy.WaitAll) == "JoinStrategy.WaitAll"
    assert repr(JoinStrategy.FirstCompletes) == "JoinStrategy.FirstCompletes"
    assert (int(JoinStrategy.WaitAll), int(JoinStrategy.FirstCompletes)) == (0, 1)
    assert JoinStrategy.WaitAll == 0 and JoinStrategy.FirstCompletes == 1
    assert JoinStrategy.WaitAll != JoinStrategy.FirstCompletes
    assert JoinStrategy.WaitAll is JoinStrategy.WaitAll
    with pytest.raises(TypeError):
        JoinStrategy.WaitAll < JoinStrategy.FirstCompletes  # noqa: B015
    with pytest.raises(TypeError):
        hash(JoinStrategy.WaitAll)
    with pytest.raises(TypeError):
        JoinStrategy()


CHILD = Workflow("child", [noop])
BRANCH = SubWorkflowStep("b", ["A"], [], CHILD)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: SubWorkflowStep(5, "A", [], []), "argument 'name': 'int' object is not an instance of 'str'"),
        (lambda: SubWorkflowStep("s", "A", [], CHILD), "argument 'accepts': Can't extract `str` to `Vec`"),
        (
            lambda: SubWorkflowStep("s", {"A"}, [], CHILD),
            "argument 'accepts': 'set' object is not an instance of 'Sequence'",
        ),
        (
            lambda: SubWorkflowStep("s", ["A"], (n for n in "ab"), CHILD),
            "argument 'emits': 'generator' object is not an instance of 'Sequence'",
        ),
        (
            lambda: SubWorkflowStep("s", ["A"], [1], CHILD),
            "argument 'emits': 'int' object is not an instance of 'str'",
        ),
        (
            lambda: SubWorkflowStep("s", ["A"], [], []),
            "argument 'workflow': 'list' object is not an instance of 'Workflow'",
        ),
        (
            lambda: SubWorkflowStep("s", ["A"], [], None),
            "argument 'workflow': 'None' is not an instance of 'Workflow'",
        ),
        (
            lambda: SubWorkflowStep("s", ["A"], [], CHILD, timeout="1"),
            "argument 'timeout': must be real number, not str",
        ),
        # The timeout's range is checked last, after the retry config's type.
        (
            lambda: SubWorkflowStep("s", ["A"], [], CHILD, timeout=-1, retry_config=5),
            "argument 'retry_config': 'int' object is not an instance of 'RetryConfig'",
        ),
        (
            lambda: ParallelSubWorkflowsStep("p", ["A"], [], "ab"),
            "argument 'branches': Can't extract `str` to `Vec`",
        ),
        (
            lambda: ParallelSubWorkflowsStep("p", ["A"], [], [BRANCH, 5]),
            "argument 'branches': 'int' object is not an instance of 'SubWorkflowStep'",
        ),
        (
            lambda: ParallelSubWorkflowsStep("p", ["A"], [], [BRANCH], join_strategy=0),
            "argument 'join_strategy': 'int' object is not an instance of 'JoinStrategy'",
        ),
        (lambda: ParallelSubWorkflowsStep("p", "A", [], [BRANCH]), "argument 'accepts': Can't extract `str` to `Vec`"),
        # The same refusal for the steps of a Workflow.
        (lambda: Workflow("w", 5), "argument 'steps': 'int' object is not an instance of 'Sequence'"),
        (
            lambda: ParallelSubWorkflowsStep("p", ["A"], [], None),
            "argument 'branches': 'None' is not an instance of 'Sequence'",
        ),
    ],
)
def test_argument_errors(make, text):
    with pytest.raises(TypeError) as raised:
        make()
    assert str(raised.value) == text


@pytest.mark.parametrize(
    "seconds, text",
    [
        (-1, "cannot convert float seconds to Duration: value is negative"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_bad_timeouts_raise_the_internal_failure(seconds, text):
    with pytest.raises(BaseException) as raised:
        SubWorkflowStep("s", ["A"], [], CHILD, timeout=seconds)
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == text


# ---- the builder ------------------------------------------------------------------------------------------


def test_builder_adds_sub_workflow_steps_in_place():
    builder = WorkflowBuilder("parent")
    parallel = ParallelSubWorkflowsStep("p", ["A"], [], [BRANCH])
    assert builder.add_subworkflow_step(BRANCH) is builder
    assert builder.add_parallel_subworkflows(step=parallel) is builder
    # Only the plain steps are counted.
    assert repr(builder) == 'WorkflowBuilder(name="parent", steps=0, timeout=Some(300.0))'
    with pytest.raises(TypeError, match=r"^argument 'step': 'ParallelSubWorkflowsStep' object is not an instance of "
                       r"'SubWorkflowStep'$"):
        builder.add_subworkflow_step(parallel)
    with pytest.raises(TypeError, match=r"^argument 'step': 'function' object is not an instance of "
                       r"'ParallelSubWorkflowsStep'$"):
        builder.add_parallel_subworkflows(lambda: None)


@pytest.mark.parametrize(
    "fill",
    [
        lambda b: b.add_subworkflow_step(BRANCH),
        lambda b: b.add_parallel_subworkflows(ParallelSubWorkflowsStep("p", ["A"], [], [])),
    ],
)
def test_one_step_of_any_kind_is_enough_to_build(fill):
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        WorkflowBuilder("w").build()
    assert isinstance(fill(WorkflowBuilder("w")).build(), Workflow)


async def test_a_child_that_cannot_be_built_fails_the_parents_run_call():
    broken = SubWorkflowStep("s", [START], [], Workflow("empty", []))
    parent = WorkflowBuilder("parent").add_subworkflow_step(broken).build()
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        await parent.run()
    negative = SubWorkflowStep("s", [START], [], Workflow("neg", [noop], timeout=-1))
    parent = WorkflowBuilder("parent").add_subworkflow_step(negative).build()
    with pytest.raises(BaseException, match="^cannot convert float seconds to Duration: value is negative$"):
        parent.run()


# ---- runs -------------------------------------------------------------------------------------------------


def single_child():
    @step
    def double(ctx, ev):  # a plain step in the child; its input is the parent's start event as JSON
        return StopEvent(result={"doubled": ev.data["n"] * 2})

    @step(accepts=["enrich::output"])
    async def finish(ctx, ev):
        return StopEvent(result=[ev.event_type, ev.to_dict()])

    # The output event is named after the step whatever `emits` says.
    enrich = SubWorkflowStep("enrich", [START], ["Enriched"], Workflow("child", [double]))
    parent = WorkflowBuilder("parent").step(finish).add_subworkflow_step(enrich).build()
    return parent, {"n": 21}, ["enrich::output", {"doubled": 42}]


def nested_children():
    @step(accepts=["inner::output"])
    async def pass_up(ctx, ev):
        return StopEvent(result=f"{ev.to_dict()} via middle")

    inner = SubWorkflowStep("inner", [START], [], child_returning("deep"))
    middle = WorkflowBuilder("middle").step(pass_up).add_subworkflow_step(inner).build()

    @step(accepts=["outer::output"])
    async def top(ctx, ev):
        return StopEvent(result=ev.to_dict())

    outer = SubWorkflowStep("outer", [START], [], middle)
    return WorkflowBuilder("top").step(top).add_subworkflow_step(outer).build(), {}, "deep via middle"


def parallel_gather():
    # Branches finish in the order b, c, a; every result is gathered.
    branches = [
        SubWorkflowStep(name, [START], [], child_returning(f"from {name}", delay))
        for name, delay in (("a", 0.08), ("b", 0.0), ("c", 0.04))
    ]

    @step(accepts=["a::output", "b::output", "c::output"], max_concurrency=1)
    def gather(ctx, ev):
        got = ctx.get("got", {})
        got[ev.event_type] = ev.to_dict()
        ctx.set("got", got)
        if len(got) == 3:
            return StopEvent(result=got)

    fanout = ParallelSubWorkflowsStep("fanout", [START], [], branches)
    parent = WorkflowBuilder("parent").step(gather).add_parallel_subworkflows(fanout).build()
    expected = {"a::output": "from a", "b::output": "from b", "c::output": "from c"}
    return parent, {}, expected


def first_completes():
    @step
    async def fail_fast(ctx, ev):
        raise ValueError("fast failure")

    branches = [
        SubWorkflowStep("failing", [START], [], Workflow("f", [fail_fast]), retry_config=NO_RETRY),
        SubWorkflowStep("slow", [START], [], child_returning("slow won", 0.05)),
        SubWorkflowStep("slower", [START], [], child_returning("slower won", 2.0)),
    ]

    @step(accepts=["failing::output", "slow::output", "slower::output"])
    async def first(ctx, ev):
        return StopEvent(result=[ev.event_type, ev.to_dict()])

    race = ParallelSubWorkflowsStep("race", [START], [], branches, JoinStrategy.FirstCompletes)
    parent = WorkflowBuilder("parent").step(first).add_parallel_subworkflows(race).build()
    return parent, {}, ["slow::output", "slow won"]


@pytest.mark.parametrize("build", [single_child, nested_children, parallel_gather, first_completes])
async def test_parent_runs_children_to_results(build):
    parent, kwargs, expected = build()
    result = await asyncio.wait_for((await parent.run(**kwargs)).result(), 10)
    assert result.result == expected
    # Children are built afresh for every run.
    assert (await asyncio.wait_for((await parent.run(**kwargs)).result(), 10)).result == expected


def counting_child(failures):
    """A child whose first `failures` runs fail; `attempts` counts every run."""
    attempts = []

    @step
    async def flaky(ctx, ev):
        attempts.append(1)
        if len(attempts) <= failures:
            raise ValueError(f"bad {len(attempts)}")
        return StopEvent(result=len(attempts))

    return Workflow("flaky", [flaky]), attempts


@pytest.mark.parametrize(
    "failures, step_retry, workflow_retry, attempts, outcome",
    [
        (2, quick_retries(2), None, 3, 3),  # the last retry succeeds
        (
            5,
            quick_retries(2),
            None,
            3,
            "Workflow error: sub-workflow 'enrich' failed: step 'flaky' failed: Workflow error: ValueError: bad 3",
        ),
        (
            5,
            NO_RETRY,
            quick_retries(4),
            1,
            "Workflow error: sub-workflow 'enrich' failed: step 'flaky' failed: Workflow error: ValueError: bad 1",
        ),
        # Without a retry config of its own the step takes the workflow's.
        (
            5,
            None,
            quick_retries(1),
            2,
            "Workflow error: sub-workflow 'enrich' failed: step 'flaky' failed: Workflow error: ValueError: bad 2",
        ),
    ],
)
async def test_failing_children_are_retried(failures, step_retry, workflow_retry, attempts, outcome):
    child, counted = counting_child(failures)

    @step(accepts=["enrich::output"])
    async def finish(ctx, ev):
        return StopEvent(result=ev.to_dict())

    enrich = SubWorkflowStep("enrich", [START], [], child, retry_config=step_retry)
    builder = WorkflowBuilder("parent").step(finish).add_subworkflow_step(enrich)
    if workflow_retry is not None:
        builder.retry_config(workflow_retry)
    handler = await builder.build().run()
    if isinstance(outcome, int):
        assert (await asyncio.wait_for(handler.result(), 10)).result == outcome
    else:
        with pytest.raises(RuntimeError) as raised:
            await asyncio.wait_for(handler.result(), 10)
        assert str(raised.value) == outcome
    assert len(counted) == attempts


@pytest.fixture
async def gate():
    """An asyncio event that stuck child steps wait on; set when the test ends, so nothing is left waiting."""
    event = asyncio.Event()
    yield event
    event.set()


def stuck_child(gate, name="stuck"):
    @step
    async def wait(ctx, ev):
        await gate.wait()
        return StopEvent(result="released")

    return Workflow(name, [wait])


async def test_a_child_that_outlives_the_step_timeout_fails_the_parent(gate):
    slow = SubWorkflowStep("slow", [START], [], stuck_child(gate), timeout=0.05, retry_config=NO_RETRY)
    handler = await WorkflowBuilder("parent").add_subworkflow_step(slow).build().run()
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(handler.result(), 10)
    assert str(raised.value) == "Workflow error: sub-workflow 'slow' failed: step 'slow' timed out after 50ms"


async def test_a_failing_branch_fails_the_parallel_step_with_nested_texts(gate):
    branches = [
        SubWorkflowStep("a", [START], [], child_returning("a")),
        SubWorkflowStep("b", [START], [], stuck_child(gate), timeout=0.05, retry_config=NO_RETRY),
    ]
    fanout = ParallelSubWorkflowsStep("fanout", [START], [], branches)
    handler = await WorkflowBuilder("parent").add_parallel_subworkflows(fanout).build().run()
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(handler.result(), 10)
    assert str(raised.value) == (
        "Workflow error: sub-workflow 'fanout' failed: sub-workflow 'fanout::b' failed: "
        "step 'b' timed out after 50ms"
    )


async def test_first_completes_without_branches_fails_the_run():
    empty = ParallelSubWorkflowsStep("fanout", [START], [], [], JoinStrategy.FirstCompletes)
    handler = await WorkflowBuilder("parent").add_parallel_subworkflows(empty).build().run()
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(handler.result(), 10)
    assert str(raised.value) == (
        "Workflow error: sub-workflow 'fanout' failed: context error: parallel sub-workflow had no branches"
    )


async def test_aborting_the_parent_stops_the_child():
    ticks = []

    @step
    async def begin(ctx, ev):
        return Event("Tick")

    @step(accepts=["Tick"])
    async def tick(ctx, ev):
        ticks.append(1)
        await asyncio.sleep(0.005)
        return Event("Tick")

    child = Workflow("ticker", [begin, tick])
    run = SubWorkflowStep("run", [START], [], child, retry_config=NO_RETRY)
    handler = await WorkflowBuilder("parent").add_subworkflow_step(run).build().run()
    for _ in range(500):
        if len(ticks) >= 5:
            break
        await asyncio.sleep(0.01)
    assert len(ticks) >= 5
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await asyncio.wait_for(handler.result(), 5)
    # The child's loop ends with the parent's: at most the tick already running finishes.
    await asyncio.sleep(0.1)
    seen = len(ticks)
    await asyncio.sleep(0.2)
    assert len(ticks) <= seen + 1


# ---- nesting depth ----------------------------------------------------------------------------------------

DEPTH_LIMIT = 100
TOO_DEEP = f"^sub-workflows nest more than {DEPTH_LIMIT} levels deep$"


def nest(levels, parallel=False):
    """`levels` workflows, each running the next through a sub-workflow step; the innermost answers "deep"."""
    workflow = child_returning("deep")
    for level in range(levels - 1):
        @step(accepts=["inner::output"])
        async def pass_up(ctx, ev):
            return StopEvent(result=ev.to_dict())

        inner = SubWorkflowStep("inner", [START], [], workflow)
        builder = WorkflowBuilder(f"level {level}").step(pass_up)
        if parallel:
            builder.add_parallel_subworkflows(ParallelSubWorkflowsStep("fan", [START], [], [inner]))
        else:
            builder.add_subworkflow_step(inner)
        workflow = builder.build()
    return workflow


@pytest.mark.parametrize("parallel", [False, True], ids=["sub-workflow", "parallel"])
async def test_nesting_runs_up_to_the_bound(parallel):
    result = await (await nest(DEPTH_LIMIT, parallel).run()).result()
    assert result.result == "deep"


@pytest.mark.parametrize("levels", [DEPTH_LIMIT + 1, 10_000])
@pytest.mark.parametrize("parallel", [False, True], ids=["sub-workflow", "parallel"])
async def test_nesting_past_the_bound_is_refused(levels, parallel):
    workflow = nest(levels, parallel)
    with pytest.raises(ValueError, match=TOO_DEEP):
        await workflow.run()


# Running a nest to its bound encodes its events on the loop's own thread, nested a few levels per workflow level:
# a recursion bounded by the nesting limit, whose frames AddressSanitizer makes several times larger.
SMALL_STACK = 128 * 1024 * (4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1)


async def run_to_the_bound_and_past():
    assert (await (await nest(DEPTH_LIMIT).run()).result()).result == "deep"
    with pytest.raises(ValueError, match=TOO_DEEP):
        await nest(DEPTH_LIMIT + 1).run()


async def drop_a_deep_nest(parallel):
    workflow = nest(10_000, parallel)
    with pytest.raises(ValueError, match=TOO_DEEP):
        await workflow.run()
    del workflow


# Building, refusing and freeing a nest take no native stack per level: each holds on a thread with a small stack.
@pytest.mark.parametrize(
    "work",
    [
        run_to_the_bound_and_past,
        functools.partial(drop_a_deep_nest, parallel=False),
        functools.partial(drop_a_deep_nest, parallel=True),
    ],
    ids=["run and refuse", "drop sub-workflows", "drop parallel"],
)
def test_the_bound_holds_on_a_thread_with_a_small_stack(work):
    outcome = {}

    def run():
        asyncio.run(work())
        outcome["done"] = True

    previous = threading.stack_size(SMALL_STACK)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    assert outcome == {"done": True}
