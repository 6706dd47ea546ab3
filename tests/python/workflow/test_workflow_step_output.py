"""StepOutput factories and accessors; StepRegistration's read-only metadata."""

import pytest

import _travik_testing as hooks
from travik import DynamicEvent, Event, StartEvent, StepOutput, StepRegistration, StopEvent


def test_factories_kinds_and_events():
    event = Event("A", x=1)
    single = StepOutput.single(event)
    assert (single.kind, single.is_none(), repr(single)) == ("single", False, 'StepOutput(kind="single", count=1)')
    assert single.events()[0] is event
    assert single.events() is not single.events()

    first, second = StartEvent(), StopEvent(result=1)
    multiple = StepOutput.multiple((first, second))
    assert multiple.kind == "multiple" and [e is f for e, f in zip(multiple.events(), [first, second])] == [True, True]
    empty = StepOutput.multiple([])
    assert (empty.kind, empty.is_none(), empty.events(), repr(empty)) == (
        "multiple", False, [], 'StepOutput(kind="multiple", count=0)')

    none = StepOutput.none()
    assert (none.kind, none.is_none(), none.events(), repr(none)) == ("none", True, [], 'StepOutput(kind="none", count=0)')


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: StepOutput.single({"event_type": "A"}), "argument 'event': 'dict' object is not an instance of 'Event'"),
        (lambda: StepOutput.single(DynamicEvent("A")), "argument 'event': .* is not an instance of 'Event'"),
        (lambda: StepOutput.multiple("text"), "argument 'events'"),
        (lambda: StepOutput.multiple({Event("A")}), "argument 'events': .*Sequence"),
        (lambda: StepOutput.multiple([Event("A"), 1]), "argument 'events': 'int' object is not an instance of 'Event'"),
        (lambda: StepOutput(), None),
        (lambda: StepRegistration(), None),
    ],
)
def test_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_immutable():
    output = StepOutput.none()
    with pytest.raises(AttributeError):
        output.kind = "single"
    for cls in (StepOutput, StepRegistration):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "args, text",
    [
        (("alpha", ["StartEvent"], [], 0),
         'StepRegistration(name="alpha", accepts=["StartEvent"], emits=[], max_concurrency=0)'),
        (('say "hi"', ["A", "B"], ["C"], 4),
         'StepRegistration(name="say \\"hi\\"", accepts=["A", "B"], emits=["C"], max_concurrency=4)'),
    ],
)
def test_registration_metadata(args, text):
    registration = hooks.step_registration(*args)
    assert isinstance(registration, StepRegistration)
    assert (registration.name, registration.accepts, registration.emits, registration.max_concurrency) == args
    assert repr(registration) == text
    registration.accepts.append("X")  # a new list on every read
    assert registration.accepts == args[1]
    with pytest.raises(AttributeError):
        registration.name = "beta"
