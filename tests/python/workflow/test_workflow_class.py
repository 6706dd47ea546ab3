"""Workflow construction, its argument errors, and SessionPausePolicy."""

import math

import pytest

from travik import RetryConfig, SessionPausePolicy, StopEvent, Workflow, step


@step
async def only(ctx, ev):
    return StopEvent(result=ev.to_dict())


def test_policy_members():
    members = [SessionPausePolicy.PickleOrError, SessionPausePolicy.PickleOrSerialize,
               SessionPausePolicy.WarnDrop, SessionPausePolicy.HardError]
    for value, member in enumerate(members):
        assert int(member) == value and member == value
        assert member is getattr(SessionPausePolicy, repr(member).split(".")[1])
    assert SessionPausePolicy.WarnDrop == 2 and SessionPausePolicy.WarnDrop != SessionPausePolicy.HardError
    assert (SessionPausePolicy.WarnDrop == "x") is False
    with pytest.raises(TypeError):
        hash(SessionPausePolicy.WarnDrop)
    with pytest.raises(TypeError):
        SessionPausePolicy()


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"name": 1, "steps": [only]}, TypeError, "name"),
        ({"name": "w", "steps": "abc"}, TypeError, "steps"),
        ({"name": "w", "steps": [only, 3]}, TypeError, "steps"),
        ({"name": "w", "steps": [only], "timeout": "x"}, TypeError, "timeout"),
        ({"name": "w", "steps": [only], "session_pause_policy": 1}, TypeError, "session_pause_policy"),
        ({"name": "w", "steps": [only], "retry_config": {}}, TypeError, "retry_config"),
    ],
)
def test_constructor_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        Workflow(**kwargs)


async def test_run_passes_keywords_as_start_data_and_repr():
    workflow = Workflow("w", [only], timeout=5, session_pause_policy=SessionPausePolicy.HardError,
                        auto_publish_events=False, retry_config=RetryConfig(max_retries=1))
    assert repr(workflow) == "Workflow(...)"
    result = await (await workflow.run(b=2, a=[1, (2, 3)])).result()
    assert result.result == {"a": [1, [2, 3]], "b": 2}
    assert repr(result).startswith("WorkflowResult(event=..., usage_total=TokenUsage { prompt_tokens: 0")
    assert repr(result).endswith("cost_total_usd=0)")
    with pytest.raises(TypeError):
        workflow.run(1)


@pytest.mark.parametrize("seconds", [-1.0, math.nan, math.inf])
async def test_bad_timeouts_fail_at_run(seconds):
    with pytest.raises(BaseException, match="cannot convert float seconds to Duration"):
        await Workflow("w", [only], timeout=seconds).run()
