"""WorkflowBuilder: chaining in place, defaults, argument errors, and the workflows it builds."""

import math
import threading

import _travik_testing as hooks
import pytest

from travik import RetryConfig, SessionPausePolicy, StartEvent, StopEvent, Workflow, WorkflowBuilder, step


@step
async def finish(ctx, ev: StartEvent):
    return StopEvent(result=f"hi {ev.name}")


@step
def plain(ctx, ev):
    return StopEvent(result="plain")


def fresh():
    return WorkflowBuilder("my-wf")


def test_new_builder_state_and_repr():
    builder = fresh()
    assert builder.name == "my-wf"
    assert repr(builder) == 'WorkflowBuilder(name="my-wf", steps=0, timeout=Some(300.0))'
    assert repr(Workflow.builder("my-wf")) == repr(builder)
    assert type(Workflow.builder("x")) is WorkflowBuilder
    assert hooks.workflow_time_limit(builder.step(finish).build()) == 300.0
    with pytest.raises(TypeError):

        class Sub(WorkflowBuilder):
            pass


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.step(finish),
        lambda b: b.step(registration=finish),
        lambda b: b.timeout(60),
        lambda b: b.timeout(seconds=-5),  # checked only when a run builds the engine workflow
        lambda b: b.no_timeout(),
        lambda b: b.step_timeout(0),
        lambda b: b.step_timeout(1.5),
        lambda b: b.no_step_timeout(),
        lambda b: b.retry_config(RetryConfig(max_retries=1)),
        lambda b: b.no_retry(),
        lambda b: b.clear_retry_config(),
        lambda b: b.auto_publish_events(False),
        lambda b: b.session_pause_policy(SessionPausePolicy.WarnDrop),
        lambda b: b.checkpoint_store(object()),
        lambda b: b.checkpoint_after_step(True),
        lambda b: b.with_history(),
    ],
)
def test_every_configuration_method_returns_the_builder_itself(call):
    builder = fresh()
    assert call(builder) is builder


def test_repr_counts_steps_and_writes_the_timeout():
    builder = fresh().step(finish).step(finish)
    assert repr(builder) == 'WorkflowBuilder(name="my-wf", steps=2, timeout=Some(300.0))'
    assert repr(builder.timeout(60)).endswith("timeout=Some(60.0))")
    assert repr(builder.timeout(1e-5)).endswith("timeout=Some(1e-5))")
    assert repr(builder.no_timeout()).endswith("timeout=None)")
    assert repr(WorkflowBuilder('a"b')).startswith('WorkflowBuilder(name="a\\"b", ')


def test_argument_type_errors_name_the_argument_and_leave_the_builder_unchanged():
    def function(ctx, ev):
        return None

    builder = fresh()
    cases = [
        (lambda: builder.step(function), "registration"),
        (lambda: builder.timeout("x"), "seconds"),
        (lambda: builder.step_timeout(None), "seconds"),
        (lambda: builder.retry_config({"max_retries": 1}), "config"),
        (lambda: builder.auto_publish_events(1), "enabled"),
        (lambda: builder.checkpoint_after_step(0), "enabled"),
        (lambda: builder.session_pause_policy(0), "policy"),
        (lambda: WorkflowBuilder(5), "name"),
        (lambda: Workflow.builder(b"x"), "name"),
    ]
    for call, argument in cases:
        with pytest.raises(TypeError, match=f"'{argument}'"):
            call()
    with pytest.raises(TypeError, match="_StepWrapper"):
        builder.step(function)
    assert repr(builder) == 'WorkflowBuilder(name="my-wf", steps=0, timeout=Some(300.0))'


def test_numpy_booleans_are_accepted():
    np = pytest.importorskip("numpy")
    builder = fresh()
    assert builder.auto_publish_events(np.bool_(False)) is builder
    assert builder.checkpoint_after_step(np.True_) is builder
    with pytest.raises(TypeError, match="'enabled'"):
        builder.auto_publish_events(np.int64(1))


@pytest.mark.parametrize(
    "seconds, text",
    [
        (-1, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_bad_step_timeouts_raise_the_internal_failure(seconds, text):
    builder = fresh().step_timeout(2)
    with pytest.raises(BaseException) as raised:
        builder.step_timeout(seconds)
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == text
    assert builder.step_timeout(0) is builder


def test_reentrant_calls_are_refused():
    builder = fresh()

    class Sneaky:
        def __init__(self, call):
            self.call = call

        def __float__(self):
            self.call()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        builder.timeout(Sneaky(lambda: builder.no_timeout()))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        builder.timeout(Sneaky(lambda: repr(builder)))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        builder.step_timeout(Sneaky(lambda: builder.name))
    assert builder.timeout(Sneaky(lambda: None)) is builder  # the flag is released after a failure


def test_build_needs_a_step_and_makes_independent_workflows():
    builder = fresh()
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        builder.build()
    builder.step(finish)
    first, second = builder.build(), builder.build()
    assert type(first) is Workflow and first is not second
    builder.step(plain).no_timeout()
    assert hooks.workflow_time_limit(first) == 300.0
    assert repr(builder) == 'WorkflowBuilder(name="my-wf", steps=2, timeout=None)'


async def test_built_workflows_run_with_the_same_steps():
    builder = Workflow.builder("greet").step(finish).timeout(60.0).checkpoint_store(object()).with_history()
    first, second = builder.build(), builder.checkpoint_after_step(True).build()
    builder.step(plain)  # added after build: neither workflow has it
    for workflow in (first, second):
        result = await (await workflow.run(name="Ada")).result()
        assert result.result == "hi Ada"


def test_time_limits_handed_to_the_engine():
    assert hooks.workflow_time_limit(fresh().step(finish).timeout(60).build()) == 60.0
    # no_timeout() means a run without any time limit; the last call wins.
    assert hooks.workflow_time_limit(fresh().step(finish).no_timeout().build()) is None
    assert hooks.workflow_time_limit(fresh().step(finish).no_timeout().timeout(5).build()) == 5.0
    assert hooks.workflow_time_limit(Workflow("w", [finish])) == 300.0


async def test_negative_run_timeout_fails_when_the_run_starts():
    workflow = fresh().step(finish).timeout(-5).build()
    with pytest.raises(BaseException, match="^cannot convert float seconds to Duration: value is negative$"):
        await workflow.run(name="x")


async def test_unlimited_run_completes():
    result = await (await fresh().step(finish).no_timeout().build().run(name="Bo")).result()
    assert result.result == "hi Bo"


async def test_step_timeout_fires_on_a_plain_step_still_running():
    release = threading.Event()

    @step
    def stuck(ctx, ev):
        release.wait(10)
        return StopEvent(result="late")

    # Set after the step was added: it still applies to it.
    workflow = fresh().step(stuck).step_timeout(0.05).build()
    try:
        handler = await workflow.run()
        with pytest.raises(RuntimeError, match="^Workflow error: step 'stuck' timed out after 50ms$"):
            await handler.result()
    finally:
        release.set()


async def test_no_step_timeout_after_a_step_timeout_removes_it():
    release = threading.Event()

    @step
    def waits(ctx, ev):
        release.wait(10)
        return StopEvent(result="done")

    workflow = fresh().step(waits).step_timeout(0.01).no_step_timeout().build()
    handler = await workflow.run()
    threading.Timer(0.1, release.set).start()
    assert (await handler.result()).result == "done"


def test_retry_config_is_copied_when_given():
    config = RetryConfig(max_retries=2)
    builder = fresh().step(finish).retry_config(config)
    config.max_retries = 7
    assert hooks.workflow_retry_max(builder.build()) == 2
    assert hooks.workflow_retry_max(builder.no_retry().build()) == 0
    assert hooks.workflow_retry_max(builder.clear_retry_config().build()) is None
    assert hooks.workflow_retry_max(fresh().step(finish).build()) is None
