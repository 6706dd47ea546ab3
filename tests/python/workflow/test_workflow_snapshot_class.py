"""WorkflowSnapshot: reading the engine's JSON and MessagePack forms, the views, the writers and the errors."""

import json

import pytest

from travik import StateValue, WorkflowSnapshot

RUN_ID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"


def snapshot_text(**changes):
    record = {
        "version": 1,
        "workflow_name": "demo",
        "run_id": RUN_ID.upper(),
        "timestamp": "2026-12-17T04:52:08Z",
        "context_state": {"answer": {"Json": {"b": 2, "a": 1}}, "raw": {"Bytes": [1, 2, 255]}, "pickled": {"Native": "hi"}},
        "collected_events": {"travik::StartEvent": [{"data": {"title": "Spec"}}]},
        "pending_events": [
            {"event_type": "Hold", "data": {"n": 1}, "source_step": "ask"},
            {"event_type": "Next", "data": [1, 2], "source_step": None},
        ],
        "metadata": {"run_id": RUN_ID, "workflow_name": "demo", "note": {"z": None}},
    }
    record.update(changes)
    return json.dumps(record)


def fields(snapshot):
    return (
        snapshot.version, snapshot.workflow_name, snapshot.run_id, snapshot.timestamp,
        {k: v.to_dict() for k, v in snapshot.context_state().items()},
        snapshot.collected_events(), snapshot.pending_events(), snapshot.metadata(),
    )


def test_fields_and_views():
    snapshot = WorkflowSnapshot.from_json(snapshot_text())
    assert snapshot.version == 1 and snapshot.workflow_name == "demo"
    assert snapshot.run_id == RUN_ID  # lower case, whatever the text's case
    assert snapshot.timestamp == "2026-12-17T04:52:08+00:00"
    state = snapshot.context_state()
    assert state["answer"].is_json() and list(state["answer"].as_json()) == ["a", "b"]
    assert state["raw"].is_bytes() and state["raw"].as_bytes() == b"\x01\x02\xff"
    assert state["pickled"].is_native() and state["pickled"].as_native() == b"hi"
    assert state["raw"] is not snapshot.context_state()["raw"]
    assert snapshot.collected_events() == {"travik::StartEvent": [{"data": {"title": "Spec"}}]}
    pending = snapshot.pending_events()
    assert pending == [
        {"event_type": "Hold", "data": {"n": 1}, "source_step": "ask"},
        {"event_type": "Next", "data": [1, 2], "source_step": None},
    ]
    assert [list(item) for item in pending] == [["event_type", "data", "source_step"]] * 2
    pending[0]["data"]["n"] = 9  # views are new objects on every call
    assert snapshot.pending_events()[0]["data"] == {"n": 1}
    assert snapshot.metadata()["note"] == {"z": None}
    assert repr(snapshot) == f'WorkflowSnapshot(workflow_name="demo", run_id={RUN_ID}, version=1, pending=2, refs=3)'


@pytest.mark.parametrize(
    "stamp, text",
    [
        ("2026-12-17T04:52:08.5Z", "2026-12-17T04:52:08.500+00:00"),
        ("2026-12-17T04:52:08.000123Z", "2026-12-17T04:52:08.000123+00:00"),
        ("2026-12-17T04:52:08.123456789Z", "2026-12-17T04:52:08.123456789+00:00"),
    ],
)
def test_timestamp_text(stamp, text):
    assert WorkflowSnapshot.from_json(snapshot_text(timestamp=stamp)).timestamp == text


def test_json_and_msgpack_round_trips():
    snapshot = WorkflowSnapshot.from_json(snapshot_text())
    again = WorkflowSnapshot.from_json(snapshot.to_json())
    assert fields(again) == fields(snapshot)
    pretty = snapshot.to_json_pretty()
    assert pretty.startswith('{\n  "version": 1,\n  "workflow_name": "demo",')
    assert fields(WorkflowSnapshot.from_json(pretty)) == fields(snapshot)
    packed = snapshot.to_msgpack()
    assert isinstance(packed, bytes) and len(packed) < len(snapshot.to_json())
    assert fields(WorkflowSnapshot.from_msgpack(packed)) == fields(snapshot)
    assert fields(WorkflowSnapshot.from_msgpack(list(packed))) == fields(snapshot)
    assert fields(WorkflowSnapshot.from_msgpack(bytearray(packed))) == fields(snapshot)
    assert json.loads(snapshot.to_json()) == json.loads(again.to_json())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: WorkflowSnapshot.from_json(snapshot_text(version=2)), RuntimeError,
         "^Workflow error: snapshot version 2 is newer than supported version 1$"),
        (lambda: WorkflowSnapshot.from_json("7"), RuntimeError,
         "^Workflow error: serialization error: .*struct WorkflowSnapshot"),
        (lambda: WorkflowSnapshot.from_json("{nope"), RuntimeError, "^Workflow error: serialization error: "),
        (lambda: WorkflowSnapshot.from_msgpack(b"\xc1"), RuntimeError, "^Workflow error: binary serialization error: "),
        (lambda: WorkflowSnapshot.from_json(b"{}"), TypeError, "argument 'json'"),
        (lambda: WorkflowSnapshot.from_msgpack("text"), TypeError, "argument 'data'"),
        (lambda: WorkflowSnapshot.from_msgpack([1, "x"]), TypeError, "argument 'data'"),
        (lambda: WorkflowSnapshot(), TypeError, None),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_old_versions_are_read_and_the_object_is_immutable():
    assert WorkflowSnapshot.from_json(snapshot_text(version=0)).version == 0
    snapshot = WorkflowSnapshot.from_json(snapshot_text())
    with pytest.raises(AttributeError):
        snapshot.version = 3
    with pytest.raises(TypeError):
        type("Sub", (WorkflowSnapshot,), {})
    assert WorkflowSnapshot.from_json(snapshot_text()) is not snapshot


def test_a_session_ref_marker_outside_any_step_cannot_be_resolved():
    marker = {"__travik_session_ref__": "20f6a819-f9b1-4529-8c7c-37a293cdcfad"}
    snapshot = WorkflowSnapshot.from_json(snapshot_text(metadata={"held": marker}))
    with pytest.raises(RuntimeError, match="cannot be resolved: no registry is installed"):
        snapshot.metadata()
    assert isinstance(snapshot.context_state()["answer"], StateValue)
