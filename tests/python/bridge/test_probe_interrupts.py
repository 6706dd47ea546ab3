"""Calls that try one reading of a value and fall back to the next when it fails (a content body, a state
value's tier, a step's accepted event) still let KeyboardInterrupt and SystemExit through: only ordinary
failures choose the fallback."""
import collections.abc

import pytest

from travik import ContentStore, StopEvent, Workflow, step

STOPS = [KeyboardInterrupt, SystemExit]


def raiser(exc):
    def fail(*_args, **_kwargs):
        raise exc("stop")

    return fail


def raising_sequence(exc):
    class Items(collections.abc.Sequence):
        __getitem__ = raiser(exc)
        __len__ = raiser(exc)

    return Items()


def raising_pickle(exc):
    class Unpicklable:
        __reduce__ = raiser(exc)
        __reduce_ex__ = raiser(exc)

    return Unpicklable()


def path_of(value):
    class PathLike:
        def __fspath__(self):
            return value

    return PathLike()


@pytest.mark.parametrize("exc", STOPS)
@pytest.mark.parametrize(
    "body", [raising_sequence, lambda exc: path_of(raising_sequence(exc))], ids=["bytes-like", "path bytes"]
)
def test_a_content_body_probe(body, exc):
    with pytest.raises(exc, match="stop"):
        ContentStore.in_memory().put(body(exc))


@pytest.mark.parametrize("exc", STOPS)
async def test_the_state_value_pickle_probe(exc):
    @step
    def store(ctx, ev):
        try:
            ctx.set("k", raising_pickle(exc))
        except exc:
            return StopEvent(result="raised")
        return StopEvent(result="swallowed")

    assert (await (await Workflow("probe", [store]).run()).result()).result == "raised"


def interrupt():
    raise KeyboardInterrupt("stop")


def test_the_accepted_event_probe():
    async def handle(ctx, ev):
        return None

    handle.__annotations__ = {"ev": "interrupt()"}  # read by typing.get_type_hints
    with pytest.raises(KeyboardInterrupt, match="stop"):
        step(handle)
