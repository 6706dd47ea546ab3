"""Checkpoint records (WorkflowCheckpoint, PersistedEvent) and the checkpoint stores: both built-in
stores through one table of save / load / list / delete, the database file's lock and reopening, the
Valkey store's keys and expiry on a real redis-server, and the base class for stores written in Python."""
import asyncio
import gc
import pathlib
import re
import subprocess
import sys
import uuid

import pytest

import travik
from loop_turns import loop_turns_during
from redis_server import RedisServer

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
RUN = "00112233-4455-6677-8899-aabbccddeeff"


# --- records ---------------------------------------------------------------------------------------------


def test_defaults_give_a_fresh_run_now_and_empty_values():
    a, b = travik.WorkflowCheckpoint("flow"), travik.WorkflowCheckpoint("flow", "", "")
    assert UUID_RE.match(a.run_id) and UUID_RE.match(b.run_id) and a.run_id != b.run_id
    assert a.timestamp.endswith("+00:00") and a.timestamp[:4].isdigit()
    assert (a.state, a.pending_events, a.metadata) == ({}, [], {})


@pytest.mark.parametrize(
    "run_id",
    [RUN, RUN.upper(), "{" + RUN + "}", "urn:uuid:" + RUN, RUN.replace("-", "")],
)
def test_run_id_forms_read_back_lower_case_hyphenated(run_id):
    assert travik.WorkflowCheckpoint("w", run_id=run_id).run_id == RUN


@pytest.mark.parametrize(
    "given, shown",
    [
        ("2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00+00:00"),
        ("2024-05-01 12:00:00Z", "2024-05-01T12:00:00+00:00"),
        ("2024-05-01t12:00:00.5Z", "2024-05-01T12:00:00.500+00:00"),
        ("2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789+00:00"),
        ("2024-05-01T12:00:00.123456000Z", "2024-05-01T12:00:00.123456+00:00"),
        ("2024-05-01T12:00:00.000000000Z", "2024-05-01T12:00:00+00:00"),
    ],
)
def test_timestamps_read_back_in_utc(given, shown):
    assert travik.WorkflowCheckpoint("w", timestamp=given).timestamp == shown


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"run_id": "abc"}, ValueError, "invalid run_id UUID: invalid length: expected length 32 for simple format, found 3"),
        ({"run_id": "x" + RUN[1:]}, ValueError,
         "invalid run_id UUID: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 1"),
        ({"run_id": "0011-2233"}, ValueError, "invalid run_id UUID: invalid group count: expected 5, found 2"),
        ({"run_id": RUN[:-1]}, ValueError,
         "invalid run_id UUID: invalid group length in group 4: expected 12, found 11"),
        ({"timestamp": "2024-05-01T12:00:00"}, ValueError,
         "invalid timestamp (expected RFC-3339): premature end of input"),
        ({"timestamp": "2024-05-01T12:00:00Zx"}, ValueError, "invalid timestamp (expected RFC-3339): trailing input"),
        ({"state": [1]}, ValueError, "state must be a dict[str, Any]: invalid type: sequence, expected a map"),
        ({"metadata": "text"}, ValueError,
         'metadata must be a dict[str, Any]: invalid type: string "text", expected a map'),
        ({"pending_events": [1]}, TypeError, "pending_events entries must be PersistedEvent or dict"),
        ({"pending_events": [{"data": 1}]}, TypeError, "each pending_events entry must have 'event_type'"),
        # the first fault in construction order is the one reported
        ({"run_id": "abc", "timestamp": "bad", "state": [1]}, ValueError, "invalid run_id UUID: "),
        ({"timestamp": "bad", "state": [1]}, ValueError, "invalid timestamp (expected RFC-3339): "),
    ],
)
def test_construction_faults(kwargs, error, text):
    with pytest.raises(error) as raised:
        travik.WorkflowCheckpoint("w", **kwargs)
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"run_id": None}, "run_id"), ({"timestamp": None}, "timestamp"), ({"run_id": uuid.UUID(RUN)}, "run_id"),
     ({"pending_events": "ab"}, "pending_events"), ({"pending_events": 3}, "pending_events")],
)
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        travik.WorkflowCheckpoint("w", **kwargs)
    with pytest.raises(TypeError):
        travik.WorkflowCheckpoint()


def test_pending_events_copied_in_and_out():
    event = travik.PersistedEvent("travik::StartEvent", {"x": [1, 2]})
    cp = travik.WorkflowCheckpoint(
        "w", pending_events=[event, {"event_type": "A"}, {"event_type": "B", "data": None, "extra": 1}])
    events = cp.pending_events
    assert [e.event_type for e in events] == ["travik::StartEvent", "A", "B"]
    assert [e.data for e in events] == [{"x": [1, 2]}, None, None]
    assert events[0] is not event and cp.pending_events[0] is not events[0]
    assert travik.PersistedEvent("E").data is None


def test_getters_give_new_values_and_records_are_immutable():
    cp = travik.WorkflowCheckpoint("w", state={"a": {"b": 1}}, metadata={"m": True})
    cp.state["a"]["b"] = 2
    cp.metadata.clear()
    assert cp.state == {"a": {"b": 1}} and cp.metadata == {"m": True}
    with pytest.raises(AttributeError):
        cp.workflow_name = "x"
    with pytest.raises(TypeError):
        type("Sub", (travik.WorkflowCheckpoint,), {})


def test_reprs():
    cp = travik.WorkflowCheckpoint('say "hi"\\', run_id=RUN, timestamp="2024-05-01T12:00:00Z")
    assert repr(cp) == ('WorkflowCheckpoint(workflow_name="say \\"hi\\"\\\\", '
                        'run_id="00112233-4455-6677-8899-aabbccddeeff", timestamp="2024-05-01T12:00:00+00:00")')
    assert repr(travik.PersistedEvent('a"b')) == 'PersistedEvent(event_type="a\\"b")'


# --- both stores through one table ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def redis():
    with RedisServer() as server:
        yield server


@pytest.fixture(params=["redb", "valkey"])
async def store(request, tmp_path):
    if request.param == "redb":
        return travik.RedbCheckpointStore(str(tmp_path / "checkpoints.db"))
    server = request.getfixturevalue("redis")
    server.command("FLUSHALL")
    return await travik.ValkeyCheckpointStore.connect(server.url)


def cp(run_byte, hour, name):
    return travik.WorkflowCheckpoint(name, run_id=f"{run_byte:032x}", timestamp=f"2024-05-01T{hour:02}:00:00Z",
                                     state={"hour": hour}, pending_events=[{"event_type": "E", "data": [hour]}],
                                     metadata={"by": name})


STEPS = [
    ("load", 1, None, []),
    ("save", cp(1, 10, "a10"), None, ["a10"]),
    ("save", cp(2, 12, "b12"), None, ["b12", "a10"]),
    ("save", cp(3, 11, "c11"), None, ["b12", "c11", "a10"]),
    ("load", 3, "c11", ["b12", "c11", "a10"]),
    ("save", cp(1, 9, "a9"), None, ["b12", "c11", "a9"]),  # same run id: replaces, one entry
    ("delete", 3, None, ["b12", "a9"]),
    ("load", 3, None, ["b12", "a9"]),
    ("delete", 99, None, ["b12", "a9"]),  # never saved: no error
]


async def test_save_load_list_delete_table(store):
    for index, (op, arg, loaded, names) in enumerate(STEPS):
        if op == "save":
            assert await store.save(arg) is None
        elif op == "delete":
            assert await store.delete(f"{arg:032x}") is None
        else:
            got = await store.load(f"{arg:032x}")
            assert (got.workflow_name if got else None) == loaded, index
        assert [c.workflow_name for c in await store.list()] == names, index
    first, second = await store.load(f"{1:032x}".upper()), await store.load("{" + str(uuid.UUID(int=1)) + "}")
    assert first is not second
    assert (first.run_id, first.timestamp, first.state, first.metadata) == (
        str(uuid.UUID(int=1)), "2024-05-01T09:00:00+00:00", {"hour": 9}, {"by": "a9"})
    assert [(e.event_type, e.data) for e in first.pending_events] == [("E", [9])]


async def test_argument_faults_are_raised_by_the_call(store):
    with pytest.raises(TypeError, match="argument 'checkpoint'"):
        store.save({"workflow_name": "w"})
    with pytest.raises(ValueError, match="invalid run_id UUID: "):
        store.load("not-a-uuid")
    with pytest.raises(ValueError, match="invalid run_id UUID: "):
        store.delete("not-a-uuid")
    with pytest.raises(TypeError, match="argument 'run_id'"):
        store.load(1)


async def test_many_operations_in_flight_keep_the_loop_free(store):
    async def saved_and_listed():
        await asyncio.gather(*(store.save(cp(k, k % 24, f"n{k}")) for k in range(200)))
        return await store.list()

    listed, ticks = await loop_turns_during(saved_and_listed())
    assert len(listed) == 200 and ticks > 0
    assert [c.timestamp for c in listed] == sorted((c.timestamp for c in listed), reverse=True)


async def test_store_reprs(store):
    assert repr(store) == f"{type(store).__name__}(...)"


# --- the database file -----------------------------------------------------------------------------------


async def test_second_open_of_one_file(tmp_path):
    path = str(tmp_path / "cp.db")
    first = travik.RedbCheckpointStore(path)
    await first.save(cp(7, 8, "kept"))
    with pytest.raises(travik.PersistError) as raised:
        travik.RedbCheckpointStore(path)
    assert str(raised.value) == "database error: Database already open. Cannot acquire lock."
    del first
    gc.collect()
    again = travik.RedbCheckpointStore(path)
    assert (await again.load(f"{7:032x}")).workflow_name == "kept"


def test_second_open_from_another_process(tmp_path):
    path = str(tmp_path / "cp.db")
    held = travik.RedbCheckpointStore(path)
    script = (
        "import sys, travik\n"
        "try:\n    travik.RedbCheckpointStore(sys.argv[1])\n"
        "except travik.PersistError as e:\n    print(e)\n"
    )
    run = lambda: subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=60)
    assert run().stdout.strip() == "database error: Database already open. Cannot acquire lock."
    del held
    gc.collect()
    assert run().stdout.strip() == ""


def test_database_path_arguments(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        travik.RedbCheckpointStore(pathlib.Path(tmp_path / "a.db"))
    with pytest.raises(TypeError, match="argument 'path'"):
        travik.RedbCheckpointStore(None)
    with pytest.raises(travik.PersistError, match="^database error: "):
        travik.RedbCheckpointStore(str(tmp_path / "missing" / "dir" / "a.db"))
    travik.RedbCheckpointStore(str(tmp_path / "new.db"))
    assert (tmp_path / "new.db").exists()


async def test_a_path_that_looks_like_a_uri_is_a_file(tmp_path, monkeypatch):
    # SQLite would read "file:...?mode=memory" as a database in memory: saves acknowledged, then gone.
    monkeypatch.chdir(tmp_path)
    name = "file:cp.db?mode=memory"
    store = travik.RedbCheckpointStore(name)
    await store.save(cp(3, 4, "kept"))
    del store
    gc.collect()
    assert (await travik.RedbCheckpointStore(name).load(f"{3:032x}")).workflow_name == "kept"
    assert (tmp_path / name).stat().st_size > 0


async def test_acknowledged_saves_survive_a_kill(tmp_path):
    # The child prints each save once it is acknowledged and goes on saving until it is killed.
    path = str(tmp_path / "cp.db")
    script = (
        "import asyncio, sys, travik\n"
        "async def main():\n"
        "    store = travik.RedbCheckpointStore(sys.argv[1])\n"
        "    for k in range(1_000_000):\n"
        "        await store.save(travik.WorkflowCheckpoint('w', run_id=f'{k:032x}', state={'k': k}))\n"
        "        print(k, flush=True)\n"
        "asyncio.run(main())\n"
    )
    child = subprocess.Popen([sys.executable, "-c", script, path], stdout=subprocess.PIPE, text=True)
    try:
        acknowledged = [int(child.stdout.readline()) for _ in range(200)]
    finally:
        child.kill()
        child.wait()
    store = travik.RedbCheckpointStore(path)
    for k in acknowledged:
        assert (await store.load(f"{k:032x}")).state == {"k": k}
    assert len(await store.list()) >= len(acknowledged)


async def test_valkey_list_skips_an_undecodable_entry_that_load_reports(redis):
    redis.command("FLUSHALL")
    store = await travik.ValkeyCheckpointStore.connect(redis.url)
    await store.save(cp(1, 1, "good"))
    redis.command("SET", "travik:checkpoint:" + str(uuid.UUID(int=2)), b"\x86garbage")
    assert [c.workflow_name for c in await store.list()] == ["good"]
    with pytest.raises(travik.PersistError) as raised:
        await store.load(str(uuid.UUID(int=2)))
    assert str(raised.value) == "serialization error: expected value at line 1 column 1"


# --- the Valkey store ------------------------------------------------------------------------------------


@pytest.mark.parametrize("ttl, low, high", [(None, -1, -1), (86400, 86000, 86400), (0, -1, -1)])
async def test_valkey_keys_and_expiry(redis, ttl, low, high):
    redis.command("FLUSHALL")
    store = await travik.ValkeyCheckpointStore.connect(redis.url, ttl)
    await store.save(travik.WorkflowCheckpoint("w", run_id=RUN.upper()))
    assert redis.command("KEYS", "*") == [b"travik:checkpoint:" + RUN.encode()]
    assert low <= redis.command("TTL", "travik:checkpoint:" + RUN) <= high


async def test_valkey_connect_faults(redis):
    for url, text in [
        ("http://127.0.0.1:6379", "redis error: Redis URL did not parse - InvalidClientConfig"),
        ("rediss://127.0.0.1", "redis error: can't connect with TLS, the feature is not enabled - InvalidClientConfig"),
    ]:
        awaitable = travik.ValkeyCheckpointStore.connect(url)
        with pytest.raises(travik.PersistError) as raised:
            await awaitable
        assert str(raised.value) == text
    with pytest.raises(travik.PersistError, match="^redis error: "):
        await travik.ValkeyCheckpointStore.connect("redis://127.0.0.1:1")
    with pytest.raises(OverflowError):
        travik.ValkeyCheckpointStore.connect(redis.url, -1)
    with pytest.raises(OverflowError):
        travik.ValkeyCheckpointStore.connect(redis.url, 2**64)
    with pytest.raises(TypeError, match="argument 'ttl_seconds'"):
        travik.ValkeyCheckpointStore.connect(redis.url, 1.5)
    with pytest.raises(TypeError, match="argument 'url'"):
        travik.ValkeyCheckpointStore.connect(None)
    with pytest.raises(TypeError):
        travik.ValkeyCheckpointStore()


# --- stores written in Python ----------------------------------------------------------------------------


async def test_base_class_and_python_stores():
    base = travik.CheckpointStore()
    for call, text in [(lambda: base.save(1), "save"), (lambda: base.load("x"), "load"), (base.list, "list"),
                       (lambda: base.delete("x"), "delete")]:
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {text}\(\)$"):
            call()
    with pytest.raises(TypeError, match="argument '_run_id'"):
        base.load(1)

    class NeedsNew(travik.CheckpointStore):
        def __init__(self, label):
            self.label = label

    with pytest.raises(TypeError, match=r"^CheckpointStore\(\) takes no arguments$"):
        NeedsNew("x")
    with pytest.raises(TypeError):
        travik.CheckpointStore(1)

    class MemoryStore(travik.CheckpointStore):
        def __new__(cls, *args):
            return super().__new__(cls)

        def __init__(self, label):
            self.label, self.items = label, {}

        async def save(self, checkpoint):
            self.items[checkpoint.run_id] = checkpoint

        async def load(self, run_id):
            return self.items.get(run_id)

    mine = MemoryStore("x")
    await mine.save(travik.WorkflowCheckpoint("w", run_id=RUN))
    assert (await mine.load(RUN)).workflow_name == "w" and mine.label == "x"
    assert isinstance(mine, travik.CheckpointStore)


def test_persist_error_class():
    assert travik.PersistError.__name__ == "PersistException"
    assert travik.PersistError.__qualname__ == "PersistException"
    assert issubclass(travik.PersistError, travik.TravikError)


async def test_an_operation_outlives_the_store_object_that_started_it(store):
    saving = store.save(cp(5, 8, "kept"))
    listing_store = store
    del store
    assert await saving is None
    assert [c.workflow_name for c in await listing_store.list()] == ["kept"]
    pending = listing_store.list()
    del listing_store
    gc.collect()
    assert [c.workflow_name for c in await pending] == ["kept"]
