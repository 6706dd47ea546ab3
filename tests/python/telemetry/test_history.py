"""Workflow histories built from Python: the fifteen kinds with their exact JSON and dict forms, reading back
from JSON text and dicts, the reader's errors, sequence numbering and the argument checks."""
import collections
import collections.abc
import dataclasses
import json
import re
import types

import pytest

from travik import HistoryEvent, HistoryEventKind as K, PauseReason, WorkflowHistory

RUN = "67e55044-10b1-426f-9247-bb680e5fe0c8"

# Each factory call, and the kind's exact JSON text in the history's compact form.
KINDS = [
    (K.workflow_started({"q": "hi"}), '{"type":"WorkflowStarted","input":{"q":"hi"}}'),
    (K.event_received("Start"), '{"type":"EventReceived","event_type":"Start","source_step":null}'),
    (K.event_received("Go", source_step="a"), '{"type":"EventReceived","event_type":"Go","source_step":"a"}'),
    (K.step_dispatched("fetch", "Start"), '{"type":"StepDispatched","step_name":"fetch","event_type":"Start"}'),
    (K.step_completed("fetch", 12, "Stop"),
     '{"type":"StepCompleted","step_name":"fetch","duration_ms":12,"output_type":"Stop"}'),
    (K.step_failed("fetch", "boom", 3), '{"type":"StepFailed","step_name":"fetch","error":"boom","duration_ms":3}'),
    (K.llm_call_started("openai", "gpt-4o"), '{"type":"LlmCallStarted","provider":"openai","model":"gpt-4o"}'),
    (K.llm_call_completed("openai", "gpt-4o", 4294967295, 2, 3, 18446744073709551615),
     '{"type":"LlmCallCompleted","provider":"openai","model":"gpt-4o","prompt_tokens":4294967295,'
     '"completion_tokens":2,"total_tokens":3,"duration_ms":18446744073709551615}'),
    (K.llm_call_failed("openai", "gpt-4o", "429", 9),
     '{"type":"LlmCallFailed","provider":"openai","model":"gpt-4o","error":"429","duration_ms":9}'),
    (K.workflow_paused(PauseReason.InputRequired, 3),
     '{"type":"WorkflowPaused","reason":"InputRequired","pending_count":3}'),
    (K.workflow_paused(PauseReason.Manual, 0), '{"type":"WorkflowPaused","reason":"Manual","pending_count":0}'),
    (K.workflow_resumed(), '{"type":"WorkflowResumed"}'),
    (K.input_requested("r1", "Name?"), '{"type":"InputRequested","request_id":"r1","prompt":"Name?"}'),
    (K.input_received("r1"), '{"type":"InputReceived","request_id":"r1"}'),
    (K.workflow_completed(42), '{"type":"WorkflowCompleted","duration_ms":42}'),
    (K.workflow_failed("bad", 7), '{"type":"WorkflowFailed","error":"bad","duration_ms":7}'),
    (K.workflow_timed_out(300000), '{"type":"WorkflowTimedOut","elapsed_ms":300000}'),
]


@pytest.mark.parametrize("kind, text", KINDS, ids=[k.type_name + str(i) for i, (k, _) in enumerate(KINDS)])
def test_kind_json_and_dict_forms(kind, text):
    history = WorkflowHistory(RUN, "flow")
    history.push(kind)
    written = history.to_json()
    match = re.fullmatch(r'\{"run_id":"%s","workflow_name":"flow","events":\[\{"timestamp":"([^"]+)",'
                         r'"sequence":0,"kind":(.*)\}\]\}' % RUN, written)
    assert match and match.group(2) == text
    stamp = match.group(1)
    assert stamp.endswith("Z") and history.events[0].timestamp == stamp[:-1] + "+00:00"
    expected = json.loads(text)
    assert list(kind.to_dict().items()) == list(expected.items())  # member order kept
    assert history.events[0].to_dict() == {"timestamp": stamp, "sequence": 0, "kind": expected}
    assert history.to_dict() == json.loads(written)
    assert repr(kind) == f"HistoryEventKind({expected['type']})" and kind.type_name == expected["type"]
    # Both readers give the same history back.
    assert WorkflowHistory.from_json(written).to_json() == written
    assert WorkflowHistory.from_dict(history.to_dict()).to_json() == written


def test_demo_history_and_reprs():
    h = WorkflowHistory("00000000-0000-0000-0000-000000000000", "demo")
    assert (len(h), h.len(), h.is_empty()) == (0, 0, True)
    kind = K.workflow_started({"q": "hi"})
    h.push(kind)
    h.push(K.workflow_completed(duration_ms=42))
    assert (len(h), h.is_empty(), [e.sequence for e in h.events]) == (2, False, [0, 1])
    assert repr(h) == "WorkflowHistory(run_id=00000000-0000-0000-0000-000000000000, name=demo, events=2)"
    assert repr(h.events[0]) == "HistoryEvent(seq=0, kind=WorkflowStarted)"
    assert repr(K.workflow_resumed()) == "HistoryEventKind(WorkflowResumed)"
    # Copies, not views.
    events = h.events
    events.append(1)
    assert len(h) == 2 and h.events[0] is not h.events[0]
    h.push(kind)
    h.push(kind)
    assert [e.sequence for e in h.events] == [0, 1, 2, 3]
    assert K.workflow_resumed() != K.workflow_resumed()


@pytest.mark.parametrize("text", [RUN.upper(), RUN.replace("-", ""), "{%s}" % RUN, "urn:uuid:" + RUN])
def test_run_id_forms(text):
    assert WorkflowHistory(text, "x").run_id == RUN


@pytest.mark.parametrize("text, reason", [
    ("none", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
             "found `n` at 1"),
    ("", "invalid length: expected length 32 for simple format, found 0"),
    ("abcd", "invalid length: expected length 32 for simple format, found 4"),
    ("ab-cd-ef", "invalid group count: expected 5, found 3"),
])
def test_run_id_refused(text, reason):
    with pytest.raises(ValueError) as info:
        WorkflowHistory(text, "x")
    assert str(info.value) == f"invalid run_id UUID '{text}': {reason}"


def test_argument_errors():
    h = WorkflowHistory(RUN, "x")
    with pytest.raises(TypeError, match="^argument 'kind': "):
        h.push(1)
    assert len(h) == 0
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        K.llm_call_completed("p", "m", 4294967296, 0, 0, 0)
    with pytest.raises(OverflowError):
        K.step_failed("s", "e", -1)
    with pytest.raises(TypeError, match="^argument 'duration_ms': "):
        K.workflow_completed(1.5)
    with pytest.raises(TypeError, match="^argument 'reason': "):
        K.workflow_paused(0, 1)
    with pytest.raises(TypeError, match="^argument 'name': "):
        WorkflowHistory(RUN, None)
    with pytest.raises(TypeError):
        HistoryEvent()
    with pytest.raises(TypeError):
        class Sub(WorkflowHistory):
            pass


class Opaque:
    pass


@pytest.mark.parametrize("value, stored, error", [
    ({"b": 1, "a": (1, 2)}, {"a": [1, 2], "b": 1}, None),
    ({"s": {3}}, {"s": [3]}, None),
    (float("nan"), None, None),
    (float("inf"), None, None),
    ({1: "x"}, None, "unexpected type: 'int' object is not an instance of 'str'"),
    (b"raw", None, "invalid type: byte array, expected any valid JSON value"),
    (2 ** 64, None, "JSON number out of range"),
    (Opaque(), None, "unsupported type Opaque"),
])
def test_workflow_started_input(value, stored, error):
    if error:
        with pytest.raises(RuntimeError) as info:
            K.workflow_started(value)
        assert str(info.value) == "Serialization error: " + error
    else:
        assert K.workflow_started(value).to_dict() == {"type": "WorkflowStarted", "input": stored}


def test_pause_reason_values():
    assert PauseReason.Manual is PauseReason.Manual
    assert PauseReason.Manual == 0 and PauseReason.InputRequired != 0 and int(PauseReason.InputRequired) == 1
    assert PauseReason.Manual != "Manual"
    assert repr(PauseReason.InputRequired) == "PauseReason.InputRequired"
    with pytest.raises(TypeError):
        PauseReason.Manual < PauseReason.InputRequired
    with pytest.raises(TypeError):
        hash(PauseReason.Manual)
    with pytest.raises(TypeError):
        PauseReason()


def read_back(entries):
    return {"run_id": RUN, "workflow_name": "w", "events": entries}


def entry(sequence=0, kind=None, **extra):
    return {"timestamp": "2024-05-01T12:00:00.5Z", "sequence": sequence,
            "kind": kind if kind is not None else {"type": "WorkflowResumed"}, **extra}


@dataclasses.dataclass
class Entry:
    timestamp: str
    sequence: int
    kind: dict


def test_sequence_numbers_keep_rising_after_reading_back():
    text = json.dumps(read_back([entry(5), entry(9)]))
    for h in (WorkflowHistory.from_json(text), WorkflowHistory.from_dict(json.loads(text))):
        h.push(K.workflow_resumed())
        h.push(K.workflow_resumed())
        assert [e.sequence for e in h.events] == [5, 9, 10, 11]


@pytest.mark.parametrize("data", [
    read_back([entry(note=Opaque())]) | {"note": Opaque()},
    read_back([entry(kind={"type": "WorkflowResumed", "note": Opaque()})]),
    read_back((entry(),)),
    read_back([types.MappingProxyType(entry())]),
    read_back([Entry("2024-05-01T12:00:00.5Z", 0, {"type": "WorkflowResumed"})]),
    read_back([entry(sequence=False)]),
])
def test_dict_reader_accepts(data):
    h = WorkflowHistory.from_dict(data)
    assert h.events[0].to_dict() == {"timestamp": "2024-05-01T12:00:00.500Z", "sequence": 0,
                                     "kind": {"type": "WorkflowResumed"}}


def test_dict_reader_kind_members():
    h = WorkflowHistory.from_dict(read_back([entry(kind={"type": "InputReceived", "request_id": b"r1"})]))
    assert h.events[0].kind.to_dict() == {"type": "InputReceived", "request_id": "r1"}
    h = WorkflowHistory.from_dict(read_back([entry(sequence=True, kind=collections.OrderedDict(
        [("type", "StepCompleted"), ("step_name", "s"), ("duration_ms", 1), ("output_type", "o")]))]))
    assert h.events[0].sequence == 1 and h.events[0].kind.type_name == "StepCompleted"
    assert WorkflowHistory.from_dict(read_back([])).is_empty()


@pytest.mark.parametrize("data, message", [
    ({}, "missing field `run_id`"),
    ({1: "x"}, "dict keys must have type str"),
    ({"run_id": RUN.encode(), "workflow_name": "w", "events": []},
     "unexpected type: 'bytes' object is not an instance of 'str'"),
    ({"run_id": RUN, "workflow_name": None, "events": []}, "unexpected type: 'None' is not an instance of 'str'"),
    ({"run_id": "nope", "workflow_name": "w", "events": []}, "UUID parsing failed: invalid character: "),
    ({"run_id": RUN, "workflow_name": "w", "events": {}}, "unexpected type: 'dict' object is not an instance of "
                                                          "'Sequence'"),
    ({"run_id": RUN, "workflow_name": "w"}, "missing field `events`"),
    (read_back([entry(sequence=-1)]), "OverflowError: "),
    (read_back([entry(sequence=1.0)]), "TypeError: "),
    (read_back([{"sequence": 0, "kind": {"type": "WorkflowResumed"}}]), "missing field `timestamp`"),
    (read_back([entry() | {"timestamp": object()}]), "unexpected type: 'object' object is not an instance of 'str'"),
    (read_back([entry(kind=5)]), "invalid type: integer `5`, expected internally tagged enum HistoryEventKind"),
    (read_back([entry() | {"kind": None}]), "invalid type: unit value, expected internally tagged enum HistoryEventKind"),
    (read_back([entry(kind={"type": "WorkflowCompleted", "duration_ms": None})]),
     "invalid type: unit value, expected u64"),
    (read_back([entry(kind={"type": "InputReceived", "request_id": None})]),
     "invalid type: unit value, expected a string"),
    (read_back([entry(kind=b"x")]), "invalid type: byte array, expected internally tagged enum HistoryEventKind"),
    (read_back([entry(kind={"type": "WorkflowTimedOut", "elapsed_ms": 2 ** 64})]), "invalid type: integer "),
    (read_back(["x"]), "unexpected type: 'str' object is not an instance of 'Mapping'"),
    (read_back([entry(kind={"type": "WorkflowPaused", "reason": "Manual", "pending_count": -1})]),
     "invalid value: integer `-1`, expected usize"),
    (read_back([entry(kind={"type": "StepFailed", "step_name": "s", "error": "e", "duration_ms": -1})]),
     "invalid value: integer `-1`, expected u64"),
])
def test_dict_reader_errors(data, message):
    with pytest.raises(RuntimeError) as info:
        WorkflowHistory.from_dict(data)
    assert str(info.value).startswith("Serialization error: " + message)


@dataclasses.dataclass
class MappingRecord(collections.abc.Mapping):
    a: int

    def __getitem__(self, key):
        return {"b": 2}[key]

    def __iter__(self):
        return iter(["b"])

    def __len__(self):
        return 1


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def elapsed(value):
    return read_back([entry(kind={"type": "WorkflowTimedOut", "elapsed_ms": value})])


def request_id(value):
    return read_back([entry(kind={"type": "InputReceived", "request_id": value})])


# The texts the history's values give, wide integers, member names and bytes included, whether read as a
# workflow's input (bytes refused) or as a kind member read back from a dict (bytes holding UTF-8 read as text).
@pytest.mark.parametrize("read, value, stored, error", [
    ("input", 2 ** 64, None, "JSON number out of range"),
    ("input", -(2 ** 64), None, "JSON number out of range"),
    ("input", 2 ** 200, None, "OverflowError: Python int larger than 128 bits"),
    ("input", {"k": {1: "x"}}, None, "unexpected type: 'int' object is not an instance of 'str'"),
    ("input", {"k": {None: "x"}}, None, "unexpected type: 'None' is not an instance of 'str'"),
    ("input", [bytearray(b"r")], None, "invalid type: byte array, expected any valid JSON value"),
    ("input", MappingRecord(1), {"a": 1}, None),
    ("input", nested_lists(200), None, "recursion limit exceeded"),
    ("kind", elapsed(2 ** 64), None, "invalid type: integer `18446744073709551616` as u128, expected any value"),
    ("kind", elapsed(-(2 ** 64)), None, "invalid type: integer `-18446744073709551616` as i128, expected any value"),
    ("kind", elapsed(2 ** 200), None, "OverflowError: Python int larger than 128 bits"),
    ("kind", request_id(bytearray(b"r2")), "r2", None),
    ("kind", request_id(b"\xff"), None, "invalid type: byte array, expected any valid JSON value"),
])
def test_history_value_texts(read, value, stored, error):
    def run():
        if read == "input":
            return K.workflow_started(value).to_dict()["input"]
        return WorkflowHistory.from_dict(value).events[0].kind.to_dict()["request_id"]
    if error is None:
        assert run() == stored
        return
    with pytest.raises(RuntimeError) as info:
        run()
    assert str(info.value) == "Serialization error: " + error


def test_from_dict_and_json_argument_errors():
    with pytest.raises(TypeError, match="^argument 'data': "):
        WorkflowHistory.from_dict([])
    with pytest.raises(RuntimeError, match=r"^Serialization error: .* at line 1 column 1$"):
        WorkflowHistory.from_json("{")
    with pytest.raises(TypeError, match="^argument 'json': "):
        WorkflowHistory.from_json(b"{}")
