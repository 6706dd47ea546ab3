"""StateValue, BytesWrapper, the step-registry facade, the peer client base and remote-workflow records, and the
usage and progress record classes."""
import pytest

import travik
from travik import (
    BytesWrapper,
    Modality,
    PeerClient,
    ProgressEvent,
    ProgressKind,
    RemoteRefDescriptor,
    RemoteWorkflowRequest,
    RemoteWorkflowResponse,
    StateValue,
    StepDeserializerRegistry,
    UsageEvent,
)

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"

# --- StateValue and BytesWrapper -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, kind, as_payload, as_dict, text",
    [
        (StateValue.json({"a": [1, 2]}), "json", lambda v: v.as_json(), {"Json": {"a": [1, 2]}}, "StateValue.Json(...)"),
        (StateValue.json(None), "json", lambda v: v.as_json(), {"Json": None}, "StateValue.Json(...)"),
        (StateValue.bytes(b"hi"), "bytes", lambda v: v.as_bytes(), {"Bytes": [104, 105]}, "StateValue.Bytes(len=2)"),
        (StateValue.native(b"hi"), "native", lambda v: v.as_native(), {"Native": [104, 105]}, "StateValue.Native(len=2)"),
        (StateValue.bytes([104, 105]), "bytes", lambda v: v.as_bytes(), {"Bytes": [104, 105]}, "StateValue.Bytes(len=2)"),
        (StateValue.native(bytearray(b"")), "native", lambda v: v.as_native(), {"Native": []}, "StateValue.Native(len=0)"),
    ],
)
def test_state_value_kinds_and_round_trip(value, kind, as_payload, as_dict, text):
    assert value.kind == kind
    assert (value.is_json(), value.is_bytes(), value.is_native()) == (kind == "json", kind == "bytes", kind == "native")
    assert value.to_dict() == as_dict
    assert repr(value) == text
    back = StateValue.from_dict(value.to_dict())
    assert back.kind == kind and as_payload(back) == as_payload(value)


@pytest.mark.parametrize(
    "value, wrong, text",
    [
        (StateValue.native(b"x"), lambda v: v.as_bytes(), "StateValue is not a Bytes variant"),
        (StateValue.bytes(b"x"), lambda v: v.as_native(), "StateValue is not a Native variant"),
        (StateValue.bytes(b"x"), lambda v: v.as_json(), "StateValue is not a Json variant"),
        (StateValue.native(b"x"), lambda v: v.as_json(), "StateValue is not a Json variant"),
        (StateValue.json(1), lambda v: v.as_bytes(), "StateValue is not a Bytes variant"),
    ],
)
def test_state_value_wrong_accessor(value, wrong, text):
    with pytest.raises(ValueError) as info:
        wrong(value)
    assert str(info.value) == text


def test_state_value_from_dict_reads():
    assert StateValue.from_dict({"Bytes": "hi"}).as_bytes() == b"hi"
    assert StateValue.from_dict({"Native": [104, 105]}).as_native() == b"hi"
    assert list(StateValue.json({"b": 1, "a": 2}).as_json()) == ["a", "b"]


@pytest.mark.parametrize(
    "form, text",
    [
        ({}, "map with a single key"),
        ({"Json": 1, "Bytes": []}, "map with a single key"),
        ({"json": 1}, "Json"),
        ({"Bytes": 5}, "byte array"),
        ({"Bytes": [256]}, "invalid StateValue dict: "),
        ({"Native": ["a"]}, "invalid StateValue dict: "),
    ],
)
def test_state_value_from_dict_refusals(form, text):
    with pytest.raises(ValueError) as info:
        StateValue.from_dict(form)
    assert str(info.value).startswith("invalid StateValue dict: ") and text in str(info.value)


def test_state_value_argument_errors():
    with pytest.raises(TypeError, match="value"):
        StateValue.from_dict([("Json", 1)])
    with pytest.raises(TypeError, match="data"):
        StateValue.bytes("hi")
    with pytest.raises(OverflowError):
        StateValue.native([256])
    with pytest.raises(TypeError):
        StateValue()
    with pytest.raises(TypeError, match="cannot serialize|no JSON form|session"):
        StateValue.json(object())
    assert StateValue.json(1) != StateValue.json(1)
    with pytest.raises(AttributeError):
        StateValue.json(1).kind = "bytes"


def test_state_value_never_unpickles_markers():
    marker = {"__travik_pickled__": "gASVAAAAAAAAAAAu"}
    assert StateValue.json(marker).as_json() == marker


def test_bytes_wrapper():
    wrapper = BytesWrapper(b"abc")
    assert len(wrapper) == 3 and bytes(wrapper) == b"abc" and wrapper.data == b"abc"
    assert repr(wrapper) == "BytesWrapper(len=3)"
    assert BytesWrapper([1, 2]).data == b"\x01\x02"
    with pytest.raises(TypeError):
        BytesWrapper("abc")
    with pytest.raises(AttributeError):
        wrapper.data = b""


# --- Step-registry facade --------------------------------------------------------------------------------------


def test_step_registry_facade():
    first, second = StepDeserializerRegistry(), StepDeserializerRegistry()
    assert first is not second
    assert first.step_ids() == second.step_ids() == travik.registered_step_ids()
    assert first.len() == len(first.step_ids())
    assert first.is_empty() == (first.len() == 0)
    assert repr(first) == f"StepDeserializerRegistry(len={first.len()})"
    assert first.contains("no-such-step") is False
    assert travik.lookup_step_builder("no-such-step") is False
    with pytest.raises(TypeError):
        len(first)
    with pytest.raises(TypeError):
        "x" in first  # noqa: B015
    with pytest.raises(TypeError, match="step_id"):
        first.contains(5)


def test_register_step_builder_is_refused():
    with pytest.raises(NotImplementedError) as info:
        travik.register_step_builder("s", lambda: None)
    assert str(info.value).startswith("register_step_builder from Python is not yet supported")
    with pytest.raises(TypeError):
        travik.register_step_builder(1, None)


# --- Peer client base and remote-workflow records --------------------------------------------------------------


def test_request_defaults_and_values():
    request = RemoteWorkflowRequest("wf")
    assert (request.workflow_name, request.step_ids, request.timeout_secs, request.input_value()) == ("wf", [], None, {})
    assert repr(request) == 'RemoteWorkflowRequest(workflow_name="wf", steps=0, timeout_secs=None)'
    full = RemoteWorkflowRequest("wf", ["a", "b"], {"x": 1}, 30)
    assert full.step_ids == ["a", "b"] and full.input_value() == {"x": 1} and full.timeout_secs == 30
    assert repr(full) == 'RemoteWorkflowRequest(workflow_name="wf", steps=2, timeout_secs=Some(30))'


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"step_ids": "ab"}, TypeError, "step_ids"),
        ({"input": [1]}, TypeError, "input"),
        ({"timeout_secs": -1}, OverflowError, None),
        ({"timeout_secs": "1"}, TypeError, "timeout_secs"),
    ],
)
def test_request_refusals(kwargs, error, name):
    with pytest.raises(error) as info:
        RemoteWorkflowRequest("wf", **kwargs)
    if name:
        assert name in str(info.value)


def test_response_records():
    empty = RemoteWorkflowResponse()
    assert (empty.result_value(), empty.remote_refs(), empty.error) == (None, {}, None)
    assert repr(empty) == "RemoteWorkflowResponse(refs=0, error=None)"
    assert repr(RemoteWorkflowResponse(error='bad "x"')) == 'RemoteWorkflowResponse(refs=0, error=Some("bad \\"x\\""))'
    assert RemoteWorkflowResponse(result={"a": [1, 2]}).result_value() == {"a": [1, 2]}
    descriptor = RemoteRefDescriptor("node", "tag", 5)
    refs = {UUID.upper(): descriptor, "{" + UUID.replace("e", "f") + "}": descriptor, "urn:uuid:" + UUID.replace("6", "7"): descriptor}
    response = RemoteWorkflowResponse(remote_refs=refs)
    got = response.remote_refs()
    assert sorted(got) == sorted([UUID, UUID.replace("e", "f"), UUID.replace("6", "7")])
    assert got[UUID] is not descriptor and got[UUID].type_tag == "tag"
    assert response.remote_refs()[UUID] is not got[UUID]
    assert repr(response) == "RemoteWorkflowResponse(refs=3, error=None)"


def test_response_never_unpickles_peer_results():
    marker = {"__travik_pickled__": "gASVAAAAAAAAAAAu"}
    assert RemoteWorkflowResponse(result=marker).result_value() == marker


@pytest.mark.parametrize(
    "refs, error, text",
    [
        ({"nope": RemoteRefDescriptor("", "", 0)}, ValueError, "invalid remote_refs key (not a UUID): "),
        ({UUID: {"origin_node_id": ""}}, TypeError, "'dict' object is not an instance of 'RemoteRefDescriptor'"),
        ({1: RemoteRefDescriptor("", "", 0)}, TypeError, ""),
        ([1], TypeError, "remote_refs"),
    ],
)
def test_response_refusals(refs, error, text):
    with pytest.raises(error) as info:
        RemoteWorkflowResponse(remote_refs=refs)
    assert text in str(info.value)


def test_peer_client_base():
    with pytest.raises(NotImplementedError) as info:
        PeerClient().invoke_sub_workflow(RemoteWorkflowRequest("wf"))
    assert str(info.value) == "PeerClient.invoke_sub_workflow must be overridden by a subclass"
    with pytest.raises(TypeError, match="request"):
        PeerClient().invoke_sub_workflow(None)
    with pytest.raises(TypeError):
        PeerClient(1)

    class Echo(PeerClient):
        def __new__(cls, reply):
            return super().__new__(cls)

        def __init__(self, reply):
            self.reply = reply

        def invoke_sub_workflow(self, request):
            return RemoteWorkflowResponse(result={"name": request.workflow_name, "reply": self.reply})

    assert Echo("ok").invoke_sub_workflow(RemoteWorkflowRequest("wf")).result_value() == {"name": "wf", "reply": "ok"}


# --- Usage and progress records --------------------------------------------------------------------------------


def test_usage_event_defaults():
    event = UsageEvent(provider="p", model="m")
    assert event.modality == Modality.llm()
    counters = ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
                "audio_input_tokens", "audio_output_tokens", "image_count", "latency_ms"]
    assert [getattr(event, c) for c in counters] == [0] * len(counters)
    assert (event.audio_seconds, event.video_seconds, event.cost_usd) == (0.0, 0.0, None)
    assert len(event.run_id) == 36 and event.run_id[14] == "4"
    assert UsageEvent(provider="p", model="m").run_id != event.run_id
    assert UsageEvent(provider="p", model="m", prompt_tokens=3, completion_tokens=4).total_tokens == 0
    with pytest.raises(AttributeError):
        event.model = "x"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "UsageEvent(provider=p, model=m, modality=Llm, total_tokens=0, cost_usd=None)"),
        ({"cost_usd": 0}, "UsageEvent(provider=p, model=m, modality=Llm, total_tokens=0, cost_usd=Some(0.0))"),
        ({"cost_usd": 0.00001, "total_tokens": 7}, "UsageEvent(provider=p, model=m, modality=Llm, total_tokens=7, cost_usd=Some(1e-5))"),
        ({"modality": Modality.custom("x")}, 'UsageEvent(provider=p, model=m, modality=Custom("x"), total_tokens=0, cost_usd=None)'),
        ({"modality": Modality.image_gen()}, "UsageEvent(provider=p, model=m, modality=ImageGen, total_tokens=0, cost_usd=None)"),
    ],
)
def test_usage_event_repr(kwargs, text):
    assert repr(UsageEvent(provider="p", model="m", **kwargs)) == text


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"prompt_tokens": -1}, OverflowError),
        ({"prompt_tokens": 2**32}, OverflowError),
        ({"latency_ms": -1}, OverflowError),
        ({"prompt_tokens": "1"}, TypeError),
        ({"audio_seconds": None}, TypeError),
        ({"modality": "Llm"}, TypeError),
        ({"run_id": "abc"}, ValueError),
    ],
)
def test_usage_event_refusals(kwargs, error):
    with pytest.raises(error):
        UsageEvent(provider="p", model="m", **kwargs)


def test_usage_event_values():
    event = UsageEvent(provider="p", model="m", prompt_tokens=2**32 - 1, audio_seconds=2, cost_usd=0, run_id=UUID.upper())
    assert event.prompt_tokens == 2**32 - 1 and event.audio_seconds == 2.0 and event.cost_usd == 0.0
    assert event.run_id == UUID
    assert UsageEvent(provider="p", model="m", run_id=UUID.replace("-", "")).run_id == UUID
    with pytest.raises(ValueError) as info:
        UsageEvent(provider="p", model="m", run_id="abc")
    assert str(info.value).startswith("invalid run_id: ")
    with pytest.raises(TypeError):
        UsageEvent("p", "m")


# A character outside ASCII in a UUID argument is refused as a bad UUID (never a text conversion fault); the
# parser names the whole character and its position in bytes.
@pytest.mark.parametrize(
    "make, prefix, found",
    [
        (lambda: UsageEvent(provider="p", model="m", run_id="\u00e9"), "invalid run_id: invalid character: ",
         "found `\u00e9` at 1"),
        (lambda: ProgressEvent(kind=ProgressKind.Stage, current=1, label="x", run_id="0\u20ac"),
         "invalid run_id: invalid character: ", "found `\u20ac` at 2"),
        (lambda: travik.RegistryKey("ab\U0001f600"), "invalid UUID: invalid character: ", "found `\U0001f600` at 3"),
    ],
)
def test_uuid_arguments_outside_ascii(make, prefix, found):
    with pytest.raises(ValueError) as info:
        make()
    text = str(info.value)
    assert type(info.value) is ValueError and text.startswith(prefix) and text.endswith(found)


def test_modality():
    assert Modality() == Modality.llm() and Modality.custom("a") == Modality.custom("a")
    assert Modality.custom("a") != Modality.custom("b") and Modality.llm() != "Llm"
    assert repr(Modality.custom("x")) == "Modality.Custom(x)" and repr(Modality.three_d()) == "Modality.ThreeD"
    empty = Modality.custom("")
    assert empty.is_custom() and empty.custom_label == "" and empty.kind == "Custom"
    assert Modality.video().custom_label is None and Modality.video().kind == "Video"
    with pytest.raises(TypeError):
        hash(Modality())
    with pytest.raises(TypeError, match="label"):
        Modality.custom(1)


def test_progress_event_and_kind():
    event = ProgressEvent(kind=ProgressKind.Stage, current=2, total=5, percent=40.0, label="embed")
    assert event.kind is ProgressKind.Stage and event.percent == 40.0
    assert repr(event) == "ProgressEvent(kind=Stage, current=2, total=Some(5), label=embed)"
    assert ProgressEvent(kind=ProgressKind.Stage, current=0, label="x", percent=0.1).percent != 0.1
    assert repr(ProgressEvent(kind=ProgressKind.Pipeline, current=1, label="")) == "ProgressEvent(kind=Pipeline, current=1, total=None, label=)"
    with pytest.raises(TypeError):
        ProgressEvent(kind=3, current=1, label="x")
    with pytest.raises(TypeError):
        ProgressEvent(kind=ProgressKind.Stage, current=1)
    assert int(ProgressKind.SubWorkflow) == 2
    assert ProgressKind.Workflow == 1 and ProgressKind.Workflow == True  # noqa: E712
    assert ProgressKind.Stage == ProgressKind.Stage and ProgressKind.Stage != ProgressKind.Pipeline
    assert repr(ProgressKind.SubWorkflow) == "ProgressKind.SubWorkflow"
    with pytest.raises(TypeError):
        {ProgressKind.Stage}  # noqa: B018
    with pytest.raises(TypeError):
        ProgressKind()
    with pytest.raises(TypeError):
        travik.ProgressSnapshot()
