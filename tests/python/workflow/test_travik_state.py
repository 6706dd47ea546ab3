"""TravikState, CallbackFieldStore and the per-field walk that writes and rebuilds state objects.

The walk runs against a context stand-in (`_travik_testing.state_set/state_get`) with two tiers: `durable`, what
snapshots and checkpoints carry, and `live`, the in-process live-object tier.
"""
import sys
import types
from dataclasses import dataclass, field

import pytest

import _travik_testing as testing
from travik import CallbackFieldStore, TravikState


class Connection:
    def __init__(self, path):
        self.path = path


@dataclass
class Job(TravikState):
    input_path: str = ""
    conn: object = None
    restored: int = 0

    class Meta:
        transient = {"conn"}
        store_by = {}

    def restore(self):
        self.restored += 1
        if self.conn is None:
            self.conn = Connection(self.input_path)


@dataclass
class Inner(TravikState):
    value: int = 0


@dataclass
class Outer(TravikState):
    inner: Inner = None
    items: list = field(default_factory=list)


class Store:
    def __init__(self):
        self.durable, self.live, self.context = {}, {}, object()

    def set(self, key, value):
        testing.state_set(self.durable, self.live, self.context, key, value)

    def get(self, key):
        return testing.state_get(self.durable, self.live, self.context, key)

    def resumed(self):
        """A store holding only what a snapshot carries."""
        fresh = Store()
        fresh.durable = dict(self.durable)
        return fresh


def test_entries_and_record():
    store = Store()
    conn = Connection("/data/in.csv")
    store.set("state", Job(input_path="/data/in.csv", conn=conn))
    assert store.durable["state.input_path"] == "/data/in.csv"
    assert store.durable["state.__travik_meta__"] == {
        "class_module": __name__,
        "class_name": "Job",
        "fields": ["input_path", "conn", "restored"],
        "transient": ["conn"],
    }
    assert "state" not in store.durable


def test_transient_attribute_never_reaches_durable_state():
    store = Store()
    conn = Connection("/data/in.csv")
    store.set("state", Job(input_path="/data/in.csv", conn=conn))
    assert "state.conn" not in store.durable
    assert store.live["state.conn"] is conn
    again = store.get("state")
    assert again.conn is conn and again.restored == 1
    resumed = store.resumed().get("state")
    assert resumed.conn is not conn and resumed.conn.path == "/data/in.csv" and resumed.restored == 1


def test_nested_state_and_lists():
    store = Store()
    store.set("o", Outer(inner=Inner(value=7), items=[Inner(value=1)]))
    assert store.durable["o.inner.__travik_meta__"]["class_name"] == "Inner"
    assert store.durable["o.inner.value"] == 7
    assert isinstance(store.durable["o.items"], list)  # a list is not walked
    rebuilt = store.get("o")
    assert isinstance(rebuilt.inner, Inner) and rebuilt.inner.value == 7


def test_initialiser_is_not_run_on_read():
    store = Store()
    job = Job(input_path="p")
    del job.__dict__["restored"]
    store.set("s", job)
    rebuilt = store.get("s")
    assert rebuilt.__dict__["restored"] == 1  # only restore() set it, from the class default 0


def test_field_store_receives_attribute_keys_and_a_context():
    saved, loaded = [], []

    @dataclass
    class Routed(TravikState):
        blob: bytes = b""
        name: str = ""

        class Meta:
            store_by = {"blob": CallbackFieldStore(lambda k, v: saved.append((k, v)), lambda k: loaded.append(k) or b"back")}

    Routed.__qualname__ = "Routed"
    sys.modules[__name__].Routed = Routed  # reachable by its name for the read
    store = Store()
    store.set("r", Routed(blob=b"xyz", name="n"))
    assert saved == [("r.blob", b"xyz")] and "r.blob" not in store.durable
    try:
        assert store.get("r").blob == b"back" and loaded == ["r.blob"]
    finally:
        del sys.modules[__name__].Routed


@pytest.mark.parametrize(
    "record, error, text",
    [
        ({"class_name": "Job", "fields": []}, ValueError, "missing class_module"),
        ({"class_module": __name__, "fields": []}, ValueError, "missing class_name"),
        ({"class_module": __name__, "class_name": "Job", "fields": "input_path"}, ValueError, "missing fields"),
        ({"class_module": __name__, "class_name": "Job", "fields": [1]}, ValueError, "bad field name"),
        ({"class_module": __name__, "class_name": "Connection", "fields": []}, TypeError, "is not a TravikState subclass"),
        ({"class_module": "os", "class_name": "system", "fields": []}, TypeError, "is not a TravikState subclass"),
        ({"class_module": __name__, "class_name": "Nowhere", "fields": []}, AttributeError, "Nowhere"),
        ({"class_module": "travik_never_imported_mod", "class_name": "X", "fields": []}, ImportError, "is not loaded"),
    ],
)
def test_record_errors_and_class_resolution(record, error, text):
    store = Store()
    store.durable["k.__travik_meta__"] = record
    with pytest.raises(error, match=text):
        store.get("k")
    assert "travik_never_imported_mod" not in sys.modules


def test_local_class_cannot_be_found_again():
    @dataclass
    class Local(TravikState):
        x: int = 1

    store = Store()
    store.set("l", Local())
    with pytest.raises(AttributeError):
        store.get("l")


def test_object_that_contains_itself_is_refused():
    @dataclass
    class Loop(TravikState):
        me: object = None

    loop = Loop()
    loop.me = loop
    with pytest.raises(ValueError, match="contains itself"):
        Store().set("loop", loop)


def test_bad_meta_is_ignored():
    @dataclass
    class Odd(TravikState):
        a: int = 1

        class Meta:
            transient = ["a"]  # not a set
            store_by = 5

    store = Store()
    store.set("odd", Odd())
    assert store.durable["odd.a"] == 1 and store.durable["odd.__travik_meta__"]["transient"] == []


def test_constructor():
    assert type(TravikState(a=1)) is TravikState
    assert Job(input_path="x").input_path == "x"
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        Job("x")
    with pytest.raises(TypeError):
        TravikState(1, 2)
    state = TravikState()
    state.anything = 3
    assert state.__dict__ == {"anything": 3}


def test_callback_field_store():
    calls = []
    store = CallbackFieldStore(lambda k, v: calls.append((k, v)) or "ignored", lambda k: k.upper())
    assert store.save("k", 1, None) is None and calls == [("k", 1)]
    assert store.load("abc", None) == "ABC"
    assert repr(store) == "CallbackFieldStore(save_fn=..., load_fn=...)"
    with pytest.raises(TypeError, match="key"):
        store.save(1, 1, None)
    with pytest.raises(TypeError):
        store.load("k")
    broken = CallbackFieldStore(1, 2)
    with pytest.raises(TypeError):
        broken.save("k", 1, None)
    with pytest.raises(TypeError):
        types.new_class("Sub", (CallbackFieldStore,))
