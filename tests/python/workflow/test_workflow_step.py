"""The @step decorator and _StepWrapper."""

import pytest

from travik import Event, StartEvent, StopEvent, step


class MyEvent(Event):
    pass


def test_bare_decorator_defaults():
    @step
    async def f(ctx, ev):
        return None

    assert (f.name, f.accepts, f.emits, f.max_concurrency) == ("f", ["travik::StartEvent"], [], 0)
    assert repr(f) == "_StepWrapper(name='f', accepts=[\"travik::StartEvent\"], emits=[])"


def _annotated(annotation, parameter="ev"):
    namespace = {}
    exec(f"def g(ctx, {parameter}: annotation): pass", {"annotation": annotation}, namespace)
    return step(namespace["g"]).accepts


@pytest.mark.parametrize(
    "annotation, parameter, accepts",
    [
        (StopEvent, "ev", ["travik::StopEvent"]),
        (StartEvent, "ev", ["travik::StartEvent"]),
        (Event, "ev", ["travik::StartEvent"]),
        (MyEvent, "event", ["MyEvent"]),
        (MyEvent, "other", ["travik::StartEvent"]),
        (int, "ev", ["travik::StartEvent"]),
        (MyEvent | None, "ev", ["travik::StartEvent"]),
        ("Unresolvable", "ev", ["travik::StartEvent"]),
    ],
)
def test_accepts_inference(annotation, parameter, accepts):
    assert _annotated(annotation, parameter) == accepts


def test_keyword_form_and_setters():
    deco = step(accepts=["A", "B"], emits=["C"], max_concurrency=2)

    def one(ctx, ev):
        return "plain"

    async def two(ctx, ev):
        return None

    w1, w2 = deco(one), deco(two)
    assert (w1.accepts, w1.emits, w1.max_concurrency) == (["A", "B"], ["C"], 2)
    w1.accepts = ["Z"]
    assert w2.accepts == ["A", "B"]
    assert w1(None, None) == "plain"
    coroutine = w2(None, None)
    assert coroutine.__class__.__name__ == "coroutine"
    coroutine.close()
    with pytest.raises(TypeError, match="accepts"):
        step(accepts="A")
    with pytest.raises(OverflowError):
        step(max_concurrency=-1)
    with pytest.raises(TypeError, match="accepts"):
        w1.accepts = "A"
    with pytest.raises(AttributeError):
        w1.name = "x"
    with pytest.raises(IndexError):
        deco()


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"accepts": "A"}, "argument 'accepts': Can't extract `str` to `Vec`"),
        ({"accepts": {"A"}}, "argument 'accepts': 'set' object is not an instance of 'Sequence'"),
        ({"accepts": ["A", 1]}, "argument 'accepts': 'int' object is not an instance of 'str'"),
        ({"emits": (n for n in "A")}, "argument 'emits': 'generator' object is not an instance of 'Sequence'"),
        ({"emits": [None]}, "argument 'emits': 'None' is not an instance of 'str'"),
    ],
)
def test_step_refuses_wrong_name_lists_with_class_texts(arguments, message):
    with pytest.raises(TypeError) as error:
        step(**arguments)
    assert str(error.value) == message

    wrapper = step(lambda ctx, ev: None)
    name, value = next(iter(arguments.items()))
    with pytest.raises(TypeError) as error:
        setattr(wrapper, name, value)
    assert str(error.value) == message
    assert wrapper.accepts == ["travik::StartEvent"] and wrapper.emits == []
