"""Instants of every year the writers produce (0000 to 9999, and the signed years an offset carries past either
end) read and write back unchanged through the checkpoint, snapshot and history classes. Python sees them only
as text, so no datetime range applies."""
import json

import pytest

import travik

RUN = "00112233-4455-6677-8899-aabbccddeeff"

# (text given, text written back with "Z")
CASES = [
    ("0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"),
    ("1600-02-29T12:00:00.5Z", "1600-02-29T12:00:00.500Z"),
    ("1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"),
    ("2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z"),
    ("9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"),
    ("0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"),
    ("9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"),
    ("+10000-01-01T00:59:59Z", "+10000-01-01T00:59:59Z"),
    ("2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"),
]


def shown(written):
    return written[:-1] + "+00:00"


@pytest.mark.parametrize("given, written", CASES)
async def test_checkpoint_keeps_the_instant_through_a_store(given, written, tmp_path):
    checkpoint = travik.WorkflowCheckpoint("w", run_id=RUN, timestamp=given)
    assert checkpoint.timestamp == shown(written)
    store = travik.RedbCheckpointStore(str(tmp_path / "checkpoints.db"))
    await store.save(checkpoint)
    assert (await store.load(RUN)).timestamp == shown(written)
    assert [c.timestamp for c in await store.list()] == [shown(written)]


@pytest.mark.parametrize("given, written", CASES)
def test_workflow_snapshot_keeps_the_instant(given, written):
    text = json.dumps({"workflow_name": "w", "run_id": RUN, "timestamp": given, "context_state": {},
                       "collected_events": {}, "pending_events": [], "metadata": {}})
    snapshot = travik.WorkflowSnapshot.from_json(text)
    assert snapshot.timestamp == shown(written)
    compact = snapshot.to_json()
    assert json.loads(compact)["timestamp"] == written
    assert travik.WorkflowSnapshot.from_json(compact).to_json() == compact
    packed = snapshot.to_msgpack()
    assert travik.WorkflowSnapshot.from_msgpack(packed).to_msgpack() == packed


@pytest.mark.parametrize("given, written", CASES)
def test_pipeline_snapshot_keeps_the_instant(given, written):
    text = json.dumps({"pipeline_name": "p", "run_id": RUN, "timestamp": given, "current_stage_index": 0,
                       "completed_stages": [], "active_snapshots": [], "shared_state": {}, "input": None})
    snapshot = travik.PipelineSnapshot.from_json(text)
    assert snapshot.timestamp == shown(written)
    compact = snapshot.to_json()
    assert json.loads(compact)["timestamp"] == written
    assert travik.PipelineSnapshot.from_json(compact).to_json() == compact


@pytest.mark.parametrize("given, written", CASES)
def test_history_keeps_the_instant(given, written):
    text = json.dumps({"run_id": RUN, "workflow_name": "w",
                       "events": [{"timestamp": given, "sequence": 0, "kind": {"type": "WorkflowResumed"}}]})
    history = travik.WorkflowHistory.from_json(text)
    assert history.events[0].timestamp == shown(written)
    compact = history.to_json()
    assert json.loads(compact)["events"][0]["timestamp"] == written
    assert travik.WorkflowHistory.from_json(compact).to_json() == compact
    assert travik.WorkflowHistory.from_dict(history.to_dict()).to_json() == compact
