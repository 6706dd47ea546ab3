"""The conversion between Python values and JSON values, session-reference markers and type-tagged payloads."""

import base64
import json
import pickle
import subprocess
import sys
import types
import uuid
import weakref

import pytest

import _travik_testing as t

NO_STEP = (
    "cannot serialize `{}` to JSON outside an active workflow step. Construct the event inside a "
    "`@step`-decorated function so non-JSON values can be auto-routed to the session registry, or "
    "convert the value to a JSON-serializable form first."
)
MARKER = "__travik_session_ref__"


@pytest.fixture
def registry():
    t.install_registry()
    yield
    t.uninstall_registry()


def marker_key(text):
    value = json.loads(text)
    assert list(value) == [MARKER], text
    return value[MARKER]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


class Text(str):
    pass


class Items(list):
    pass


class Mapping(dict):
    pass


# (value, JSON text, value read back)
CASES = [
    (None, "null", None),
    (True, "true", True),
    (False, "false", False),
    (1, "1", 1),
    (-1, "-1", -1),
    (0, "0", 0),
    (Index(7), "7", 7),
    (Index(-1), "-1", -1),
    (2**63 - 1, "9223372036854775807", 2**63 - 1),
    (-(2**63), "-9223372036854775808", -(2**63)),
    (2**63, "9.223372036854776e+18", 9223372036854775808.0),
    (-(2**63) - 1, "-9.223372036854776e+18", -9223372036854775808.0),
    (1.0, "1.0", 1.0),
    (-1.0, "-1.0", -1.0),
    (Floaty(), "2.5", 2.5),
    (float("nan"), "null", None),
    (float("inf"), "null", None),
    (float("-inf"), "null", None),
    ("", '""', ""),
    ("é\u2603\U0001f600", '"é\u2603\U0001f600"', "é\u2603\U0001f600"),
    (Text("sub"), '"sub"', "sub"),
    ([], "[]", []),
    ([1, "a", None], '[1,"a",null]', [1, "a", None]),
    (Items([1, 2]), "[1,2]", [1, 2]),
    (("a", 1), '["a",1]', ["a", 1]),
    ((), "[]", []),
    ({"b": 1, "a": 2}, '{"a":2,"b":1}', {"a": 2, "b": 1}),
    (Mapping(x=1), '{"x":1}', {"x": 1}),
    ({1: "int", "1": "str"}, '{"1":"str"}', {"1": "str"}),
    ({"1": "str", 1: "int"}, '{"1":"int"}', {"1": "int"}),
    ({None: 1, (1, 2): 2, 1.5: 3, True: 4}, '{"(1, 2)":2,"1.5":3,"None":1,"True":4}',
     {"(1, 2)": 2, "1.5": 3, "None": 1, "True": 4}),
    ({"k": [({"n": (1.5, True)},)]}, '{"k":[[{"n":[1.5,true]}]]}', {"k": [[{"n": [1.5, True]}]]}),
]


@pytest.mark.parametrize("value,text,back", CASES, ids=[f"{i}-{type(v).__name__}" for i, (v, _, _) in enumerate(CASES)])
def test_python_to_json_rules(value, text, back):
    assert t.to_json_text(value) == text
    assert t.to_plain_json_text(value) == text
    result = t.roundtrip(value)
    assert result == back and type(result) is type(back), (result, back)
    if isinstance(back, dict):
        assert list(result) == sorted(back), "a JSON object lists its keys sorted"


def test_numpy_bool_is_a_bool_before_any_number_rule():
    np = pytest.importorskip("numpy")
    # numpy's boolean scalar has a float protocol, so it would become 1.0 without the boolean rule.
    assert t.to_json_text([np.True_, np.False_, np.int64(5), np.float64(0.5)]) == "[true,false,5,0.5]"


def test_type_name_of_falls_back_to_unknown():
    assert t.type_name_of(int) == "int"
    assert t.type_name_of(5) == "<unknown>"


@pytest.mark.parametrize("value,name", [
    (b"x", "bytes"),
    ({1, 2}, "set"),
    (object(), "object"),
    (10**400, "int"),
    ("lone \ud800", "str"),
    ([1, {"a": (b"deep",)}], "bytes"),
    ({"a": 1, "b": "lone \ud800", "c": "after"}, "str"),
    (["x" * 20, 10**400, "y"], "int"),
])
def test_values_without_json_form_outside_a_step(value, name):
    with pytest.raises(TypeError) as raised:
        t.to_json_text(value)
    assert str(raised.value) == NO_STEP.format(name)
    with pytest.raises(TypeError) as raised:
        t.to_plain_json_text(value)
    assert str(raised.value) == f"not JSON-serializable: {name}"


def test_dict_forms_take_only_dicts():
    assert t.dict_to_json_text({"b": [1], "a": None}) == '{"a":null,"b":[1]}'
    assert t.dict_to_plain_json_text(Mapping(z=1.5)) == '{"z":1.5}'
    with pytest.raises(TypeError, match="expected a dict, got list"):
        t.dict_to_json_text([])


def test_dict_key_str_failures_propagate():
    class BadKey:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError, match="no text"):
        t.to_json_text({BadKey(): 1})
    with pytest.raises(UnicodeEncodeError):
        t.to_json_text({"\udc80": 1})


@pytest.mark.parametrize("text,expected", [
    ("18446744073709551615", 1.8446744073709552e19),
    ("9223372036854775808", 9223372036854775808.0),
    ("9223372036854775807", 2**63 - 1),
    ("-9223372036854775808", -(2**63)),
    ("1e2", 100.0),
    ('{"b": {"d": 1, "c": 2}, "a": [true, null, "x"]}', {"a": [True, None, "x"], "b": {"c": 2, "d": 1}}),
    ('{"__travik_session_ref__": 5}', {MARKER: 5}),
    ('{"__travik_session_ref__": "x", "other": 1}', {MARKER: "x", "other": 1}),
    ('{"__travik_pickled__": "not base64!"}', {"__travik_pickled__": "not base64!"}),
])
def test_json_to_python(text, expected):
    result = t.from_json_text(text)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [
    [],
    {},
    [[], {}, [[[]]], {"k": {}}],
    ["a text longer than fifteen bytes", "short", "", "é ü 漢字 \U0001f600"],
    {"records": [{"id": i, "name": f"n{i}", "tags": ["x" * i], "pos": {"x": i / 3}} for i in range(40)]},
    [2**63 - 1, -(2**63), 0.1, -0.0, True, False, None],
    {"b": [1, {"z": "y"}], "a": "x", "é": {"ü": ["v"]}},
])
def test_reading_a_tree_leaves_it_whole_and_taking_it_gives_the_same(value):
    text = json.dumps(value, ensure_ascii=False)
    first, second, taken = t.from_json_text_read_then_taken(text)
    expected = json.loads(text)
    assert first == second == taken == expected


UNPICKLED = []


def record_unpickle(note):
    UNPICKLED.append(note)


class Exploit:
    def __reduce__(self):
        return (record_unpickle, ("code ran",))


def test_pickle_markers_are_never_unpickled():
    exploit = pickle.dumps(Exploit())
    pickle.loads(exploit)
    assert UNPICKLED == ["code ran"], "the payload does run code when unpickled"
    UNPICKLED.clear()
    for payload in (pickle.dumps([1, 2]), exploit):
        marker = {"__travik_pickled__": base64.b64encode(payload).decode()}
        assert t.from_json_text(json.dumps(marker)) == marker
        assert t.from_json_text(json.dumps([{"k": marker}])) == [{"k": marker}]
        assert t.roundtrip(marker) == marker, "a user dict shaped like the marker stays a dict"
    assert UNPICKLED == []


def test_session_marker_errors_outside_a_registry():
    key = str(uuid.uuid4())
    with pytest.raises(RuntimeError) as raised:
        t.from_json_text(json.dumps({MARKER: key}))
    assert str(raised.value) == (
        f"session ref `{key}` cannot be resolved: no registry is installed (this value can only be read from "
        "inside an active workflow step or the workflow handler that produced it)")


@pytest.mark.parametrize("text,fault", [
    ("x", "invalid length: expected 32, 36, 38 or 45 characters, found 1"),
    ("g" * 32, "invalid character at byte 0: expected a hexadecimal digit"),
    ("12345678-1234-1234-1234_123456789abc", "invalid group: expected `-` at byte 23"),
    ("[12345678-1234-1234-1234-123456789abc]", "invalid braces: a 38-character key must be enclosed in `{` and `}`"),
    ("urn:uuie:12345678-1234-1234-1234-123456789abc", "invalid prefix: a 45-character key must start with `urn:uuid:`"),
])
def test_malformed_session_keys_are_reported_before_the_registry_is_looked_for(text, fault):
    with pytest.raises(RuntimeError) as raised:
        t.from_json_text(json.dumps({MARKER: text}))
    assert str(raised.value) == f"malformed session ref uuid `{text}`: {fault}"


class Plain:
    pass


class Hooked:
    def __init__(self, body=b"state"):
        self.body = body

    def __travik_serialize__(self):
        if isinstance(self.body, Exception):
            raise self.body
        return self.body

    @classmethod
    def __travik_deserialize__(cls, body):
        return cls(body)


class HookLookupFails:
    def __getattr__(self, name):
        raise RuntimeError("lookup exploded")


def test_objects_without_json_form_become_markers_in_place(registry):
    live = [b"bytes", {1, 2}, Plain(), 10**400, "lone \ud800", HookLookupFails(),
            Hooked(ValueError("hook failed")), Hooked("a str is not bytes")]
    for value in live:
        text = t.to_json_text({"outer": [1, (value,)]})
        key = json.loads(text)["outer"][1][0][MARKER]
        assert uuid.UUID(key).version == 4 and key == str(uuid.UUID(key)), key
        assert t.registry_payload(key) is None, f"{value!r} is stored live"
        assert t.roundtrip(value) is value
        assert t.from_json_text(text)["outer"][1][0] is value


def test_hooked_objects_are_stored_with_their_payload(registry):
    value = Hooked(bytearray(b"abc"))
    key = marker_key(t.to_json_text(value))
    tag = f"{__name__}.Hooked".encode()
    assert t.registry_payload(key) == len(tag).to_bytes(4, "big") + tag + b"abc"
    assert t.from_json_text(json.dumps({MARKER: key})) is value


def test_all_key_forms_resolve_to_the_same_object(registry):
    value = Plain()
    key = uuid.UUID(marker_key(t.to_json_text(value)))
    for text in (key.hex, key.hex.upper(), str(key), str(key).upper(), "{%s}" % key, f"urn:uuid:{key}"):
        assert t.from_json_text(json.dumps({MARKER: text})) is value, text


def test_unresolvable_session_markers(registry):
    gone = marker_key(t.to_json_text(Plain()))
    t.registry_clear()
    remote = str(uuid.uuid4())
    t.registry_add_remote(remote, "node-7")
    foreign = str(uuid.uuid4()).upper()
    t.registry_add_cross_runtime(foreign)
    expected = {
        gone: f"session ref `{gone}` no longer available (the workflow may have been resumed in a different "
              "process, or the registry was cleared)",
        remote: f"session ref `{remote}` is a remote ref on peer `node-7` — call "
                f"peer_client.deref_session_ref('{remote}') to fetch the value, or use Workflow.run_remote() "
                "which handles this automatically",
        foreign: f"session ref `{foreign}` has unexpected runtime type (expected Python object or serializable "
                 "session ref, got cross-runtime entry)",
    }
    for key, message in expected.items():
        with pytest.raises(RuntimeError) as raised:
            t.from_json_text(json.dumps([{MARKER: key}]))
        assert str(raised.value) == message


def test_a_full_registry_refuses_with_its_own_text():
    t.install_registry(capacity=3)
    try:
        with pytest.raises(RuntimeError) as raised:
            t.to_json_text([Plain() for _ in range(4)])
        assert str(raised.value) == ("session ref registry capacity exceeded (3 entries) — too many live "
                                     "references in this workflow run")
        assert t.registry_size() == 3, "entries made for earlier items stay"
    finally:
        t.uninstall_registry()


def test_plain_variant_never_touches_the_registry_or_hooks(registry):
    value = Hooked(AssertionError("the plain variant must not call hooks"))
    with pytest.raises(TypeError, match="^not JSON-serializable: Hooked$"):
        t.to_plain_json_text([value])
    with pytest.raises(TypeError, match="^not JSON-serializable: bytes$"):
        t.dict_to_plain_json_text({"a": b"x"})
    assert t.registry_size() == 0


class StrHook:
    """A dict key whose str() runs an action against the dict being walked."""

    def __init__(self, name, action=None):
        self.name, self.action = name, action

    def __str__(self):
        if self.action:
            self.action()
        return self.name


def test_dict_mutated_during_the_walk():
    grows = {}
    grows[StrHook("a", lambda: grows.__setitem__("new", 1))] = 0
    grows["b"] = 0
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$") as info:
        t.to_json_text(grows)
    # a broken invariant is a panic: not catchable as an ordinary Exception
    assert type(info.value).__name__ == "PanicException" and not isinstance(info.value, Exception)

    # Same size throughout, but keys replaced so the walk meets more items than the dict had.
    churn = {}
    k4 = StrHook("k4")
    k3 = StrHook("k3", lambda: (churn.pop(k1), churn.__setitem__(k4, 0)))
    k1 = StrHook("k1", lambda: (churn.pop("k2"), churn.__setitem__(k3, 0)))
    churn[k1] = 0
    churn["k2"] = 0
    with pytest.raises(BaseException, match="^dictionary keys changed during iteration$"):
        t.to_json_text(churn)


def test_list_length_is_reread_during_the_walk():
    class Mutator:
        def __init__(self, action):
            self.action = action

        def __index__(self):
            self.action()
            return 7

    shrinking = [None, 1, 2, 3]
    shrinking[0] = Mutator(shrinking.pop)
    assert t.to_json_text(shrinking) == "[7,1,2]"
    growing = [None, 1]
    growing[0] = Mutator(lambda: growing.append(9))
    assert t.to_json_text(growing) == "[7,1]"
    replaced = [None, "old"]
    replaced[0] = Mutator(lambda: replaced.__setitem__(1, "new"))
    assert t.to_json_text(replaced) == '[7,"new"]'


def nested(kind, depth):
    value = 0
    for _ in range(depth):
        value = [value] if kind == "list" else (value,) if kind == "tuple" else {"k": value}
    return value


@pytest.mark.parametrize("kind", ["list", "tuple", "dict"])
def test_depth_limit_from_python(kind):
    assert t.roundtrip(nested(kind, 128)) == nested("list" if kind == "tuple" else kind, 128)
    for depth in (129, 100_000):
        with pytest.raises(ValueError, match="^cannot convert to JSON: containers nested deeper than 128 levels$"):
            t.to_json_text(nested(kind, depth))


def test_self_referencing_containers_stop_at_the_depth_limit():
    loop = []
    loop.append(loop)
    cycle = {}
    cycle["self"] = [cycle]
    for value in (loop, cycle):
        with pytest.raises(ValueError, match="nested deeper than 128 levels"):
            t.to_json_text(value)


@pytest.mark.parametrize("open_,close", [("[", "]"), ('{"k":', "}")])
def test_depth_limit_from_json(open_, close):
    text = open_ * 128 + "0" + close * 128
    assert t.from_json_text(text) == json.loads(text)
    for depth in (129, 100_000):
        with pytest.raises(ValueError,
                           match="^cannot convert JSON to Python: containers nested deeper than 128 levels$"):
            t.from_json_text(open_ * depth + "0" + close * depth)


# Type-tagged payloads


@pytest.fixture
def app_db(monkeypatch):
    """A module app.db holding a hooked class Session and a nested class, as an application would have them."""
    module = types.ModuleType("app.db")
    received = []

    class Session:
        def __init__(self, body=b"abc"):
            self.body = body

        def __travik_serialize__(self):
            return self.body

        @classmethod
        def __travik_deserialize__(cls, body):
            received.append(body)
            if body == b"boom":
                raise ValueError("cannot rebuild")
            return cls(body)

        class Inner(Hooked):
            pass

    for cls, qualname in ((Session, "Session"), (Session.Inner, "Session.Inner")):
        cls.__module__, cls.__qualname__ = "app.db", qualname
    module.Session = Session
    monkeypatch.setitem(sys.modules, "app.db", module)
    module.received = received
    return module


def payload(tag, body=b""):
    tag = tag.encode() if isinstance(tag, str) else tag
    return len(tag).to_bytes(4, "big") + tag + body


def test_tagged_payload_layout_and_round_trip(app_db):
    written = t.write_tagged(app_db.Session(b"abc"))
    assert written == b"\x00\x00\x00\x0eapp.db.Session" + b"abc" and len(written) == 21
    restored, tag, body = t.read_tagged(written)
    assert isinstance(restored, app_db.Session) and restored.body == b"abc"
    assert (tag, body) == ("app.db.Session", b"abc")
    assert app_db.received == [b"abc"] and type(app_db.received[0]) is bytes

    assert t.write_tagged(app_db.Session(b"")) == payload("app.db.Session")
    assert t.read_tagged(payload("app.db.Session"))[0].body == b""


@pytest.mark.parametrize("result,body", [
    (bytearray(b"\x00\xff"), b"\x00\xff"),
    ([1, 2, 255], b"\x01\x02\xff"),
    ((0,), b"\x00"),
    (memoryview(b"mv"), b"mv"),
])
def test_hook_results_accepted_as_bytes(app_db, result, body):
    assert t.write_tagged(app_db.Session(result)) == payload("app.db.Session", body)


@pytest.mark.parametrize("result,name", [("abc", "str"), ([256], "list"), ([-1], "list"), (5, "int"),
                                         (None, "NoneType"), (["a"], "list")])
def test_hook_results_refused(app_db, result, name):
    with pytest.raises(TypeError) as raised:
        t.write_tagged(app_db.Session(result))
    assert str(raised.value) == f"__travik_serialize__ on app.db.Session must return bytes, got {name}"


def test_hook_exception_passes_unchanged_and_odd_type_names(app_db):
    with pytest.raises(KeyError, match="mine"):
        t.write_tagged(Hooked(KeyError("mine")))

    class Odd(Hooked):
        pass

    Odd.__module__ = None
    assert t.write_tagged(Odd(b"z")) == payload(f"<unknown>.{Odd.__qualname__}", b"z")
    assert t.tag_is_pooled(app_db.Session())


def test_reading_never_imports_a_module_named_by_the_data(tmp_path, monkeypatch):
    marker = tmp_path / "imported"
    (tmp_path / "travik_probe_module.py").write_text(
        f"open({str(marker)!r}, 'w').close()\n"
        "class Thing:\n"
        "    @classmethod\n"
        "    def __travik_deserialize__(cls, body):\n"
        "        return cls()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ValueError) as raised:
        t.read_tagged(payload("travik_probe_module.Thing"))
    assert str(raised.value) == (
        "session ref serialization failed for type_tag travik_probe_module.Thing: ImportError: module "
        "'travik_probe_module' is not loaded (type tags resolve only in imported modules)")
    assert not marker.exists() and "travik_probe_module" not in sys.modules

    # Once the application itself has imported it, the class resolves.
    import travik_probe_module  # noqa: F401
    monkeypatch.delitem(sys.modules, "travik_probe_module")
    monkeypatch.setitem(sys.modules, "travik_probe_module", travik_probe_module)
    restored, _, _ = t.read_tagged(payload("travik_probe_module.Thing"))
    assert type(restored).__name__ == "Thing"


def test_reading_never_runs_a_module_getattr_that_could_import(tmp_path, monkeypatch):
    marker = tmp_path / "imported"
    (tmp_path / "travik_lazy_target.py").write_text(
        f"open({str(marker)!r}, 'w').close()\n"
        "class Thing:\n"
        "    @classmethod\n"
        "    def __travik_deserialize__(cls, body):\n"
        "        return cls()\n")
    (tmp_path / "travik_lazy_probe.py").write_text(
        "def __getattr__(name):\n"
        "    import travik_lazy_target\n"
        "    return getattr(travik_lazy_target, name)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("travik_lazy_probe", "travik_lazy_target"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import travik_lazy_probe  # noqa: F401

    with pytest.raises(ValueError) as raised:
        t.read_tagged(payload("travik_lazy_probe.Thing"))
    assert str(raised.value) == (
        "session ref serialization failed for type_tag travik_lazy_probe.Thing: failed to resolve `Thing` while "
        "looking up travik_lazy_probe.Thing: AttributeError: module 'travik_lazy_probe' has no attribute 'Thing'")
    assert not marker.exists() and "travik_lazy_target" not in sys.modules


def test_reading_a_lazily_exported_class_leaves_its_module_unimported():
    code = """
import sys, concurrent.futures, _travik_testing as t
assert "multiprocessing" not in sys.modules, "loaded before the read"
tag = b"concurrent.futures.ProcessPoolExecutor"
try:
    t.read_tagged(len(tag).to_bytes(4, "big") + tag)
except ValueError as error:
    print(error)
else:
    raise AssertionError("the tag resolved")
assert "multiprocessing" not in sys.modules and "concurrent.futures.process" not in sys.modules
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "session ref serialization failed for type_tag concurrent.futures.ProcessPoolExecutor: failed to resolve "
        "`ProcessPoolExecutor` while looking up concurrent.futures.ProcessPoolExecutor: AttributeError: module "
        "'concurrent.futures' has no attribute 'ProcessPoolExecutor'\n")


def test_reading_errors(app_db):
    prefix = "session ref serialization failed for type_tag "
    cases = [
        (b"\x00\x00\x00", "<unknown>: payload too short to contain type tag prefix"),
        (b"", "<unknown>: payload too short to contain type tag prefix"),
        (b"\x00\x00\x00\x05app", "<unknown>: payload shorter than declared type tag length"),
        (b"\xff\xff\xff\xffapp.db.Session", "<unknown>: payload shorter than declared type tag length"),
        (payload(b"app.\xffdb"), "<unknown>: invalid utf-8 sequence of 1 bytes from index 4"),
        (payload(b"app.db.\xe2\x82"), "<unknown>: incomplete utf-8 byte sequence from index 7"),
        (payload("Session"), "Session: ImportError: module '' is not loaded (type tags resolve only in imported "
                             "modules)"),
        (payload("app.db.Session.Inner"), "app.db.Session.Inner: ImportError: module 'app.db.Session' is not "
                                          "loaded (type tags resolve only in imported modules)"),
        (payload("app.db.Nope"), "app.db.Nope: failed to resolve `Nope` while looking up app.db.Nope: "
                                 "AttributeError: module 'app.db' has no attribute 'Nope'"),
        (payload("os.system", b"echo"), "os.system: __travik_deserialize__ raised while reconstructing os.system: "
                                        "TypeError: 'os.system' is not a class"),
        (payload("collections.OrderedDict"),
         "collections.OrderedDict: __travik_deserialize__ raised while reconstructing collections.OrderedDict: "
         "AttributeError: type object 'collections.OrderedDict' has no attribute '__travik_deserialize__'"),
        (payload("app.db.Session", b"boom"), "app.db.Session: __travik_deserialize__ raised while reconstructing "
                                             "app.db.Session: ValueError: cannot rebuild"),
    ]
    for data, message in cases:
        with pytest.raises(ValueError) as raised:
            t.read_tagged(data)
        assert str(raised.value) == prefix + message, data


def test_references_dropped_off_thread_are_released_later():
    value = Plain()
    alive = weakref.ref(value)
    t.drop_off_thread(value)
    del value
    t.drain_pending_releases()
    assert alive() is None


def test_dict_keys_survive_reuse_across_values():
    # Many distinct names, some far longer than a short name, some not ASCII, each seen several times.
    names = [f"k{i}" for i in range(3000)] + ["é", "ключ", "x" * 200, "", "\x00", "a\u00e9" * 30]
    for _ in range(3):
        value = {name: [name, {name: len(name)}] for name in names}
        back = t.roundtrip(value)
        assert back == value and list(back) == sorted(value, key=lambda name: name.encode())
        assert all(type(key) is str for key in back)


@pytest.mark.parametrize("enabled", [True, False])
def test_conversion_leaves_the_collector_as_it_was(enabled, registry):
    import gc
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert t.roundtrip([{"a": [1]}]) == [{"a": [1]}] and gc.isenabled() is enabled
        with pytest.raises(RuntimeError):
            t.from_json_text(json.dumps([{"k": {MARKER: "not a key"}}]))
        assert gc.isenabled() is enabled
        live = Plain()
        assert t.roundtrip({"x": [live]}) == {"x": [live]} and gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_trees_taken_apart_give_every_node_back(registry):
    # Strings short and long, numbers, nested containers and session markers in lists and dicts: converting the
    # same value again and again must not grow the pool the trees' nodes come from.
    live = Plain()
    value = {"records": [{"name": f"n{i}", "text": "t" * (i % 40), "refs": [live, {"x": live}, [live]] * (i % 2),
                          "values": [i, -i, i / 2, None, True, "é" * (i % 3)]} for i in range(2000)]}

    def round_trip():
        t.uninstall_registry()  # a fresh registry each time, so its own entries stay few
        t.install_registry()
        assert t.roundtrip(value) == value

    for _ in range(3):
        round_trip()
    carved = t.json_pool_chunks()
    for _ in range(20):
        round_trip()
    assert t.json_pool_chunks() <= carved + 2


@pytest.mark.parametrize("text", ["", "a", "ab", "abcdefgh", "abcdefghi" * 9, "é", "abcdefgh\u00e9", "\x00\x7f\x80",
                                  "日本語テキスト", "\U0001f44d" * 5, "x" * 10_000 + "é"])
def test_texts_survive_the_round_trip(text):
    back = t.roundtrip([text, {text: text}])
    assert back == [text, {text: text}] and type(back[0]) is str


def test_short_texts_with_one_wide_character_anywhere_survive_the_round_trip():
    # Short texts are read a word or two at a time: a character past ASCII, or a NUL, in any position of any short
    # length must be seen, and the bytes around it kept.
    texts = ["".join(chr(ord("a") + i % 26) for i in range(size)) for size in range(20)]
    for size in range(1, 20):
        for at in range(size):
            for wide in ("\x7f", "\x80", "é", "\u2603", "\U0001f600", "\x00"):
                texts.append("a" * at + wide + "b" * (size - at - 1))
    back = t.roundtrip(texts)
    assert back == texts and all(type(text) is str for text in back)
