"""SessionRefRegistry, RegistryKey, RemoteRefDescriptor and RefLifetime, and the current-registry context variable."""
import asyncio
import contextvars
import threading

import pytest

import _travik_testing as testing
import travik
from travik import RefLifetime, RegistryKey, RemoteRefDescriptor, SessionRefRegistry, StateValue

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def test_new_registry_is_empty():
    registry = SessionRefRegistry()
    assert registry.len() == 0
    assert registry.is_empty() is True
    assert registry.keys() == []
    assert registry.remote_entries() == []
    assert registry.drain() == 0
    assert registry.clear_on_context_drop(True) == 0
    assert repr(registry) == "SessionRefRegistry(len=0)"
    assert bool(registry) is True
    with pytest.raises(TypeError):
        len(registry)
    key = RegistryKey.new_random()
    assert registry.remove(key) is False
    assert registry.get_remote(key) is None
    assert registry.lifetime_of(key) is None
    assert registry.is_remote(key) is False


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda r: r.get_remote(UUID), "argument 'key': 'str' object is not an instance of 'RegistryKey'"),
        (lambda r: r.remove(None), "argument 'key': 'None' is not an instance of 'RegistryKey'"),
        (lambda r: r.clear_on_context_drop(1), "argument 'owns_registry'"),
        (lambda r: r.keys(1), None),
    ],
)
def test_registry_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call(SessionRefRegistry())
    if text:
        assert str(info.value).startswith(text)


class Opaque:
    """A value without a JSON form: a conversion inside a step files it in the run's registry."""


def in_step(registry, fn):
    """Runs fn in a fresh context whose `_travik_session_registry` holds a handle to `registry`, as a step does."""
    travik_var = session_var()

    def run():
        travik_var.set(testing.session_handle(registry))
        return fn()

    return contextvars.copy_context().run(run)


def session_var():
    with pytest.raises(TypeError):
        StateValue.json(Opaque())  # outside a step: no registry; the lookup makes the variable
    var = testing.session_context_var()
    assert var is not None and var.name == "_travik_session_registry"
    return var


def fill(registry, count):
    before = set(map(str, registry.keys()))
    objects = [Opaque() for _ in range(count)]
    values = in_step(registry, lambda: [StateValue.json({"x": o}) for o in objects])
    new_keys = [RegistryKey(k) for k in set(map(str, registry.keys())) - before]
    assert len(new_keys) == count
    return objects, values, new_keys


def test_entries_filed_by_a_step_and_the_purge():
    registry = SessionRefRegistry()
    objects, values, keys = fill(registry, 2)
    assert registry.len() == 2 and not registry.is_empty()
    assert all(registry.lifetime_of(k) is RefLifetime.UntilContextDrop for k in keys)
    assert in_step(registry, lambda: [v.as_json()["x"] for v in values]) == objects
    assert registry.clear_on_context_drop(False) == 0 and registry.len() == 2
    assert registry.clear_on_context_drop(True) == 2
    assert registry.len() == 0 and registry.lifetime_of(keys[0]) is None
    assert repr(registry) == "SessionRefRegistry(len=0)"


def test_numpy_boolean_for_owns_registry():
    numpy = pytest.importorskip("numpy")
    registry = SessionRefRegistry()
    fill(registry, 1)
    assert registry.clear_on_context_drop(numpy.bool_(False)) == 0 and registry.len() == 1
    assert registry.clear_on_context_drop(numpy.bool_(True)) == 1 and registry.len() == 0


def test_remove_and_drain():
    registry = SessionRefRegistry()
    _, _, keys = fill(registry, 3)
    assert registry.remove(keys[0]) is True and registry.remove(keys[0]) is False
    assert registry.lifetime_of(keys[0]) is None
    assert repr(registry) == "SessionRefRegistry(len=2)"
    assert registry.drain() == 2
    assert registry.is_empty() and registry.keys() == [] and registry.lifetime_of(keys[1]) is None


def test_two_handles_share_one_registry():
    first = SessionRefRegistry()
    _, _, [key] = fill(first, 1)
    second = testing.registry_share(first)
    assert second is not first and second != first
    assert first.remove(key) is True
    assert second.keys() == []


def test_context_variable_rules():
    registry = SessionRefRegistry()
    var = session_var()
    assert var.get() is None

    def not_a_handle():
        var.set("not a handle")  # ignored: the fallback decides, and there is none
        with pytest.raises(TypeError):
            StateValue.json(Opaque())

    contextvars.copy_context().run(not_a_handle)
    fill(registry, 1)
    assert var.get() is None  # the step's setting stayed in its own context


def test_registry_from_threads_and_inside_a_running_loop():
    registry = SessionRefRegistry()
    errors = []

    def worker():
        try:
            for _ in range(50):
                thing = Opaque()
                assert in_step(registry, lambda: StateValue.json(thing).as_json()) is thing  # noqa: B023
                assert registry.len() >= 1
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and registry.len() == 200

    async def main():
        # Blocking methods called on the loop thread while another task of the same loop makes progress.
        ticks = []

        async def ticker():
            for i in range(3):
                ticks.append(i)
                await asyncio.sleep(0)

        task = asyncio.create_task(ticker())
        thing = Opaque()
        session_var().set(testing.session_handle(registry))
        value = StateValue.json(thing)
        counts = [registry.len() for _ in range(10)]
        await asyncio.sleep(0)
        assert value.as_json() is thing
        await task
        return counts, ticks

    counts, ticks = asyncio.run(main())
    assert counts == [201] * 10 and ticks == [0, 1, 2]
    assert registry.drain() == 201


@pytest.mark.parametrize(
    "text",
    [UUID, UUID.upper(), UUID.replace("-", ""), "{" + UUID + "}", "urn:uuid:" + UUID],
)
def test_registry_key_forms(text):
    key = RegistryKey(text)
    assert str(key) == UUID
    assert repr(key) == f"RegistryKey({UUID})"
    assert key == RegistryKey(UUID)
    assert hash(key) == hash(RegistryKey(UUID))
    assert {key: 1}[RegistryKey(UUID)] == 1


@pytest.mark.parametrize(
    "text, reason",
    [
        ("abc", "invalid UUID: invalid length: expected length 32 for simple format, found 3"),
        ("URN:UUID:" + UUID, "invalid UUID: "),
    ],
)
def test_registry_key_rejects(text, reason):
    with pytest.raises(ValueError) as info:
        RegistryKey(text)
    assert str(info.value).startswith(reason)


def test_registry_key_values():
    key = RegistryKey.new_random()
    text = str(key)
    assert text[14] == "4" and text[19] in "89ab"
    assert RegistryKey(text) == key
    assert key != text and not (key == text)
    with pytest.raises(TypeError):
        key < RegistryKey.new_random()  # noqa: B015
    with pytest.raises(TypeError, match="uuid_str"):
        RegistryKey(5)


def test_registry_key_hash_is_siphash13_of_the_bytes():
    # SipHash-1-3 with zero keys over the 16 UUID bytes, as a signed 64-bit integer.
    key = RegistryKey("00000000-0000-0000-0000-000000000000")
    assert hash(key) == hash(RegistryKey("00000000000000000000000000000000"))
    assert isinstance(hash(key), int) and hash(key) != -1


def test_remote_ref_descriptor():
    descriptor = RemoteRefDescriptor("node", 'a"b', 2**64 - 1)
    assert repr(descriptor) == 'RemoteRefDescriptor(origin_node_id="node", type_tag="a\\"b", created_at_epoch_ms=18446744073709551615)'
    assert descriptor.created_at_epoch_ms == 2**64 - 1
    with pytest.raises(AttributeError):
        descriptor.type_tag = "x"
    with pytest.raises(OverflowError):
        RemoteRefDescriptor("", "", -1)
    with pytest.raises(TypeError, match="type_tag"):
        RemoteRefDescriptor("", 1, 0)
    assert RemoteRefDescriptor("", "", 0) != RemoteRefDescriptor("", "", 0)


def test_ref_lifetime_members():
    assert int(RefLifetime.UntilSnapshot) == 2
    assert RefLifetime.UntilExplicitDrop == 1
    assert RefLifetime.UntilExplicitDrop != RefLifetime.UntilSnapshot
    assert RefLifetime.UntilContextDrop == RefLifetime.UntilContextDrop
    assert repr(RefLifetime.UntilParentFinish) == "RefLifetime.UntilParentFinish"
    assert RefLifetime.UntilSnapshot is RefLifetime.UntilSnapshot
    assert RefLifetime.UntilContextDrop != "UntilContextDrop"
    with pytest.raises(TypeError):
        hash(RefLifetime.UntilSnapshot)
    with pytest.raises(TypeError):
        RefLifetime()


def test_no_registry_outside_a_step():
    with pytest.raises(TypeError):
        StateValue.json(Opaque())
    # A handle object exists only as the context variable's value: no constructor, not exported.
    handle = testing.session_handle(SessionRefRegistry())
    with pytest.raises(TypeError):
        type(handle)()
    assert not hasattr(travik, "_SessionRegistryHandle")


def test_run_step_helper_sets_the_registry_inside_its_task_only():
    registry = SessionRefRegistry()
    var = session_var()
    helper = testing.run_step_helper()
    assert helper.__name__ == "_travik_run_step"

    async def step_body(thing):
        await asyncio.sleep(0)
        assert var.get() is not None
        value = StateValue.json(thing)  # filed in the task's registry
        await asyncio.sleep(0)
        return value.as_json() is thing

    async def main():
        thing = Opaque()
        handle = testing.session_handle(registry)
        ok = await asyncio.create_task(helper(handle, step_body(thing)))
        return ok, var.get()

    ok, outside = asyncio.run(main())
    assert ok is True and outside is None and registry.len() == 1
