"""Event classes: construction, attribute reading, representation, generated subclass constructors."""

import pytest

import travik
from travik import Event, StartEvent, StopEvent


@pytest.mark.parametrize(
    "make, event_type, data, text",
    [
        (lambda: Event(), "", {}, "Event('', {})"),
        (lambda: Event("A", b=2, a=1), "A", {"a": 1, "b": 2}, 'Event(\'A\', {"a":1,"b":2})'),
        (lambda: Event(event_type="X"), "X", {}, "Event('X', {})"),
        (lambda: StartEvent(text="hi", count=3), "travik::StartEvent", {"count": 3, "text": "hi"},
         'Event(\'travik::StartEvent\', {"count":3,"text":"hi"})'),
        (lambda: StopEvent(result=42), "travik::StopEvent", {"result": 42}, "Event('travik::StopEvent', {\"result\":42})"),
    ],
)
def test_construction_and_repr(make, event_type, data, text):
    event = make()
    assert event.event_type == event_type
    assert event.to_dict() == data
    assert list(event.to_dict()) == sorted(data)
    assert repr(event) == text and str(event) == text


def test_attribute_reading_falls_back_to_data():
    assert StopEvent(result=7).result == 7
    with pytest.raises(AttributeError, match="'Event' object has no attribute 'result'"):
        StopEvent().result
    event = Event("A", to_dict=1, items=[1, 2])
    assert callable(event.to_dict) and event.to_dict()["to_dict"] == 1
    event.items.append(3)
    assert event.items == [1, 2]


def test_errors_and_setters():
    with pytest.raises(TypeError):
        StartEvent(1)
    with pytest.raises(TypeError, match="event_type"):
        Event(5)
    stop = StopEvent(result=1)
    stop.event_type = "Other"
    assert stop.event_type == "Other"
    with pytest.raises(TypeError, match="event_type"):
        stop.event_type = 3
    with pytest.raises(AttributeError):
        Event().extra = 1
    with pytest.raises(TypeError, match="cannot serialize|serializ"):
        Event("A", obj=object())


def test_subclass_gets_the_class_name():
    class GreetEvent(Event, flavour="ignored"):
        name: str

        def __init__(self, **kwargs):  # replaced by the generated constructor
            raise AssertionError("not called")

    event = GreetEvent(name="Ada", event_type="Y")
    assert event.event_type == "GreetEvent"
    assert event.to_dict() == {"name": "Ada"}
    assert isinstance(event, Event)
    event.local = 5
    assert event.local == 5 and "local" not in event.to_dict()
    with pytest.raises(TypeError):
        GreetEvent(1)

    class Deeper(GreetEvent):
        pass

    assert Deeper(x=1).event_type == "Deeper"


def test_builtin_names_get_no_generated_constructor():
    class StopEvent(Event):  # noqa: N801 - the name is the point
        pass

    assert StopEvent().event_type == ""
    assert StopEvent("given").event_type == "given"


def test_class_names_never_become_code(tmp_path):
    marker = tmp_path / "ran"
    hostile = f"X'\nopen({str(marker)!r}, 'w').write('x')\n#"
    cls = type(hostile, (Event,), {})
    event = cls(a=1)
    assert event.event_type == hostile
    assert not marker.exists()


def test_exported():
    for name in ("Event", "StartEvent", "StopEvent", "Workflow", "step", "Context", "WorkflowHandler"):
        assert name in travik.__all__
