"""DynamicEvent, EventEnvelope, the input events, and the event deserializer functions."""

import asyncio
import uuid

import pytest

from travik import (
    DynamicEvent,
    Event,
    EventEnvelope,
    InputRequestEvent,
    InputResponseEvent,
    StopEvent,
    Workflow,
    intern_event_type,
    register_event_deserializer,
    step,
    try_deserialize_event,
)


# ---- construction and representation ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: DynamicEvent("MyEvent", key="v", count=1), 'DynamicEvent(\'MyEvent\', {"count":1,"key":"v"})'),
        (lambda: DynamicEvent("E"), "DynamicEvent('E', {})"),
        (lambda: EventEnvelope(Event("A", x=1), source_step="step_a"),
         "EventEnvelope(event_type='A', source_step=Some(\"step_a\"))"),
        (lambda: EventEnvelope(Event("A")), "EventEnvelope(event_type='A', source_step=None)"),
        (lambda: EventEnvelope(Event("A"), 'say "hi"\\'), "EventEnvelope(event_type='A', source_step=Some(\"say \\\"hi\\\"\\\\\"))"),
        (lambda: InputRequestEvent("r"), "InputRequestEvent(request_id='r', prompt='', metadata=null)"),
        (lambda: InputRequestEvent("r", prompt="Approve?", metadata={"b": 1, "a": [True]}),
         'InputRequestEvent(request_id=\'r\', prompt=\'Approve?\', metadata={"a":[true],"b":1})'),
        (lambda: InputResponseEvent("r", {"name": "Ada"}), 'InputResponseEvent(request_id=\'r\', response={"name":"Ada"})'),
        (lambda: InputResponseEvent("r", None), "InputResponseEvent(request_id='r', response=null)"),
    ],
)
def test_representations(make, text):
    assert repr(make()) == text


def test_dynamic_event_is_not_an_event_and_has_no_attribute_fallback():
    event = DynamicEvent("MyEvent", key="v")
    assert event.event_type == "MyEvent" and event.to_dict() == {"key": "v"}
    assert not isinstance(event, Event)
    with pytest.raises(AttributeError):
        event.key
    with pytest.raises(AttributeError):
        event.event_type = "Other"
    with pytest.raises(TypeError, match="event_type"):
        DynamicEvent(3)
    with pytest.raises(TypeError):
        DynamicEvent()
    with pytest.raises(TypeError):
        type("Sub", (DynamicEvent,), {})


def test_envelope_copies_the_event_and_hands_back_a_plain_event():
    source = StopEvent(result=[1, 2])
    envelope = EventEnvelope(source, source_step="finish")
    source.event_type = "Changed"  # later changes do not reach the envelope
    event = envelope.event
    assert type(event) is Event and event.event_type == "travik::StopEvent" and event.result == [1, 2]
    assert envelope.event is not envelope.event
    assert (envelope.event_type, envelope.source_step) == ("travik::StopEvent", "finish")
    with pytest.raises(AttributeError):
        envelope.source_step = "x"


@pytest.mark.parametrize("bad", [DynamicEvent("A"), {"event_type": "A"}, None, InputRequestEvent("r")])
def test_envelope_refuses_what_is_not_an_event(bad):
    with pytest.raises(TypeError, match="argument 'event'"):
        EventEnvelope(bad)


def test_input_request_fields_and_setters():
    request = InputRequestEvent("r1", metadata={"draft": {"title": "Spec"}})
    assert (request.request_id, request.prompt, request.metadata) == ("r1", "", {"draft": {"title": "Spec"}})
    request.metadata["draft"]["title"] = "changed"  # a new object on every read
    assert request.metadata == {"draft": {"title": "Spec"}}
    request.request_id, request.prompt = "r2", "Name?"
    assert (request.request_id, request.prompt) == ("r2", "Name?")
    for name in ("request_id", "prompt"):
        with pytest.raises(TypeError, match=name):
            setattr(request, name, None)
    with pytest.raises(AttributeError):
        request.metadata = {}
    assert InputRequestEvent("r", metadata=None).metadata is None


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: InputRequestEvent(1), "request_id"),
        (lambda: InputRequestEvent("r", prompt=2), "prompt"),
        (lambda: InputRequestEvent("r", metadata=[1]), "metadata"),
        (lambda: InputResponseEvent(1, {}), "request_id"),
        (lambda: InputResponseEvent("r", object()), "serializ"),
    ],
)
def test_input_event_argument_errors(call, name):
    with pytest.raises(TypeError, match=name):
        call()


@pytest.mark.parametrize("value", [None, 3, b"A"])
def test_event_type_setter_names_its_attribute(value):
    event = StopEvent(result=1)
    with pytest.raises(TypeError, match="argument 'event_type'"):
        event.event_type = value
    assert event.event_type == "travik::StopEvent"


def test_input_response_fields():
    response = InputResponseEvent("r", [1, {"b": 2, "a": 1}])
    assert response.response == [1, {"a": 1, "b": 2}]
    assert list(response.response[1]) == ["a", "b"]
    response.request_id = "r9"
    assert response.request_id == "r9"
    with pytest.raises(AttributeError):
        response.response = 1


# ---- the event deserializer registry ----------------------------------------------------------------------


def _name():
    return f"Test{uuid.uuid4().hex}"


class Greeting(Event):
    pass


@pytest.mark.parametrize(
    "deserializer, expected",
    [
        (lambda data: Event("X", **data), ("X", {"a": 1})),
        (lambda data: Greeting(**data), ("Greeting", {"a": 1})),  # a subclass comes back as a plain Event
        (lambda data: dict(data), None),
        (lambda data: 1 / 0, None),
        (lambda data: DynamicEvent("X", **data), None),
        ("not callable", None),
    ],
)
def test_try_deserialize_event_with_registered_deserializers(deserializer, expected, capsys):
    name = _name()
    register_event_deserializer(name, deserializer)
    event = try_deserialize_event(name, '{"a": 1}')
    if expected is None:
        assert event is None
    else:
        assert type(event) is Event and (event.event_type, event.to_dict()) == expected
    assert capsys.readouterr().err == ""  # failures are dropped without a traceback


def test_unknown_names_invalid_json_and_replacement():
    name = _name()
    assert try_deserialize_event(name, '{"a": 1}') is None
    with pytest.raises(ValueError, match="^invalid JSON: "):
        try_deserialize_event(name, "{nope")
    register_event_deserializer(name, lambda data: Event("first"))
    register_event_deserializer(name, lambda data: Event("second", **data))
    assert try_deserialize_event(name, '{"k": [1]}').to_dict() == {"k": [1]}
    assert try_deserialize_event(name, "{}").event_type == "second"
    with pytest.raises(TypeError, match="name"):
        try_deserialize_event(1, "{}")
    with pytest.raises(TypeError, match="json_str"):
        try_deserialize_event(name, b"{}")
    with pytest.raises(TypeError, match="name"):
        register_event_deserializer(None, print)


def test_the_deserializer_receives_the_payload_and_may_nest_lookups():
    outer, inner = _name(), _name()
    seen = []
    register_event_deserializer(inner, lambda data: Event("Inner", **data))

    def nested(data):
        seen.append(data)
        found = try_deserialize_event(inner, '{"deep": true}')
        return Event("Outer", inner=found.to_dict(), **data)

    register_event_deserializer(outer, nested)
    event = try_deserialize_event(outer, '{"x": [1, {"y": null}]}')
    assert seen == [{"x": [1, {"y": None}]}]
    assert event.to_dict() == {"inner": {"deep": True}, "x": [1, {"y": None}]}


async def test_engine_readers_serve_stop_and_input_request_after_a_run():
    @step
    async def done(ctx, ev):
        return StopEvent(result=1)

    await (await Workflow("w", [done]).run()).result()
    stop = try_deserialize_event("travik::StopEvent", '{"result": 1}')
    assert (stop.event_type, stop.to_dict()) == ("travik::StopEvent", {"result": 1})
    assert try_deserialize_event("travik::StopEvent", "[3]").to_dict() == {"result": 3}
    request = try_deserialize_event(
        "travik::InputRequestEvent", '{"request_id": "r", "prompt": "p", "metadata": null}'
    )
    assert request.to_dict() == {"metadata": None, "prompt": "p", "request_id": "r"}


def test_intern_event_type():
    name = _name()
    assert intern_event_type(name) == name and intern_event_type(name) == intern_event_type(name)
    with pytest.raises(TypeError, match="name"):
        intern_event_type(b"x")


# ---- events keep the registry they were made with -----------------------------------------------------------


class Holder:
    def __init__(self, tag):
        self.tag = tag


async def test_an_event_made_in_a_step_reads_its_live_objects_afterwards():
    kept = []

    @step
    async def make(ctx, ev):
        holder = Holder("live")
        kept.append((holder, Event("Carry", holder=holder, plain=1)))
        return StopEvent(result="ok")

    handler = await Workflow("carry", [make]).run()
    result = await handler.result()
    holder, event = kept[0]
    # Outside any step, the event's own registry resolves the marker while the run's result holds it.
    assert event.plain == 1
    assert event.holder is holder and event.to_dict()["holder"] is holder
    assert EventEnvelope(event).event.holder is holder
    del result


def test_conversions_outside_a_step_without_a_registry():
    with pytest.raises(TypeError, match="cannot serialize"):
        DynamicEvent("A", obj=Holder("x"))
    with pytest.raises(TypeError, match="cannot serialize"):
        InputRequestEvent("r", metadata={"obj": Holder("x")})
