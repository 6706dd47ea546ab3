"""ModelManager and ModelStatus with models written in Python: budgets, least-recently-used eviction,
plain and async methods, refused objects, and the error texts."""
import asyncio
import math
import threading

import pytest

import travik
from rendezvous import Rendezvous

GIB = 2**30
MAX = 2**64 - 1


class Model:
    """A Python-defined local model that records what happens to it in a shared log."""

    def __init__(self, name, log, live=None, estimate=0):
        self.name, self.log, self.live, self.estimate = name, log, live, estimate

    def load(self):
        self.log.append(("load", self.name, threading.get_ident()))

    def unload(self):
        self.log.append(("unload", self.name, threading.get_ident()))


class AsyncModel(Model):
    async def load(self):
        self.live.add(self)
        assert sum(m.estimate for m in self.live) <= 100, "loads together passed the budget"
        self.log.append(("load", self.name, asyncio.get_running_loop()))
        await asyncio.sleep(0.01)

    async def unload(self):
        self.live.discard(self)
        self.log.append(("unload", self.name, asyncio.get_running_loop()))


@pytest.mark.parametrize(
    "kwargs, available",
    [({}, MAX), ({"budget_gb": 24}, 24 * GIB), ({"budget_gb": 0.5, "budget_bytes": 1}, GIB // 2),
     ({"budget_gb": -1}, 0), ({"budget_gb": math.nan}, 0), ({"budget_gb": 1e30}, MAX), ({"budget_bytes": 1234}, 1234)],
)
async def test_budgets(kwargs, available):
    manager = travik.ModelManager(**kwargs)
    assert await manager.available_bytes() == available
    assert await manager.used_bytes() == 0
    assert await manager.status() == []


def test_budget_argument_faults():
    with pytest.raises(OverflowError):
        travik.ModelManager(budget_bytes=-1)
    with pytest.raises(OverflowError):
        travik.ModelManager(budget_gb=1, budget_bytes=-1)  # both are converted before either is used
    with pytest.raises(TypeError, match="argument 'budget_gb'"):
        travik.ModelManager(budget_gb="1")
    with pytest.raises(TypeError, match="argument 'budget_gb'"):
        travik.ModelManager(budget_gb="1", budget_bytes="2")


@pytest.mark.parametrize("call, text", [
    (lambda m: m.register(1, None, "x"), "argument 'id': 'int' object is not an instance of 'str'"),
    # The estimate is converted before the model is looked at.
    (lambda m: m.register("a", None, "x"), "argument 'vram_estimate_bytes': 'str' object cannot be interpreted"),
    (lambda m: m.load(b"a"), "argument 'id': 'bytes' object is not an instance of 'str'"),
    (lambda m: m.is_loaded(None), "argument 'id': 'None' is not an instance of 'str'"),
    (lambda m: travik.ModelManager.unload(1, 2), "'int' object is not an instance of 'ModelManager'"),
])
def test_the_first_bad_argument_in_order_is_reported(call, text):
    with pytest.raises(TypeError) as raised:
        call(travik.ModelManager())
    assert str(raised.value).startswith(text)
    with pytest.raises(TypeError):
        travik.ModelManager(100)
    with pytest.raises(TypeError):
        type("Sub", (travik.ModelManager,), {})
    with pytest.raises(TypeError):
        travik.ModelStatus()


async def test_eviction_order_of_python_models():
    log = []
    manager = travik.ModelManager(budget_bytes=100)
    for name in "abc":
        await manager.register(name, Model(name, log), 40)
    await manager.load("a")
    await manager.load("b")
    await manager.load("a")  # already loaded: only marked used, so b is now the least recently used
    await manager.load("c")  # 120 > 100: b goes
    assert [(op, name) for op, name, _ in log] == [("load", "a"), ("load", "b"), ("unload", "b"), ("load", "c")]
    assert await manager.used_bytes() == 80 and await manager.available_bytes() == 20
    status = {s.id: (s.loaded, s.vram_estimate) for s in await manager.status()}
    assert status == {"a": (True, 40), "b": (False, 40), "c": (True, 40)}
    await manager.ensure_loaded("b")  # a is now the least recently used
    assert [(op, name) for op, name, _ in log[4:]] == [("unload", "a"), ("load", "b")]
    await manager.unload("c")
    assert [await manager.is_loaded(n) for n in "abc"] == [False, True, False]
    # plain methods run off the event loop's thread
    assert all(ident != threading.get_ident() for *_, ident in log)


async def test_plain_loads_that_wait_for_one_another_hold_up_no_manager():
    # Twice as many managers as the runtime has workers, each loading a model whose plain load waits (the interpreter
    # lock let go) until every load has been reached: managers placed beside a waiting load go on.
    rendezvous = Rendezvous()

    class Waiting(Model):
        def load(self):
            rendezvous.wait()

    count = rendezvous.count
    managers = [travik.ModelManager() for _ in range(count)]
    for n, manager in enumerate(managers):
        await manager.register("m", Waiting(str(n), []), 1)
    await asyncio.gather(*(manager.load("m") for manager in managers))
    assert rendezvous.waited == [True] * count
    assert [await manager.is_loaded("m") for manager in managers] == [True] * count


async def test_async_models_run_on_the_callers_loop_and_loads_never_pass_the_budget():
    log, live = [], set()
    manager = travik.ModelManager(budget_bytes=100)
    for name in "xyz":
        await manager.register(name, AsyncModel(name, log, live, 60), 60)
    results = await asyncio.gather(*(manager.load(n) for n in "xyz"), return_exceptions=True)
    for result in results:
        assert result is None or isinstance(result, ValueError), result
    loop = asyncio.get_running_loop()
    assert log and all(where is loop for *_, where in log)
    assert await manager.used_bytes() <= 100
    assert sum(s.loaded for s in await manager.status()) == 1


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
async def test_a_plain_method_that_returns_a_coroutine_is_never_awaited():
    # Whether a method is awaited is decided by what it is (inspect.iscoroutinefunction), not by what it returns.
    ran, calls = [], []

    class Handing:
        async def _body(self, what):
            ran.append(what)

        def load(self):
            calls.append("load")
            return self._body("load")

        def unload(self):
            calls.append("unload")
            return self._body("unload")

    manager = travik.ModelManager(budget_bytes=100)
    await manager.register("m", Handing(), 10)
    await manager.load("m")
    assert await manager.is_loaded("m") is True
    await manager.unload("m")
    assert await manager.is_loaded("m") is False
    await asyncio.sleep(0)
    assert calls == ["load", "unload"] and ran == []


async def test_failures_and_their_texts():
    log = []
    manager = travik.ModelManager(budget_bytes=100)

    class Failing:
        def load(self):
            raise ValueError("x")

        def unload(self):
            pass

    await manager.register("bad", Failing())
    with pytest.raises(RuntimeError) as raised:
        await manager.load("bad")
    assert str(raised.value) == "LLM error: python_local_model error: ValueError: x"
    assert await manager.is_loaded("bad") is False and await manager.used_bytes() == 0

    with pytest.raises(ValueError) as raised:
        await manager.load("nobody")
    assert str(raised.value) == "invalid input: model 'nobody' is not registered"
    assert await manager.is_loaded("nobody") is False

    await manager.register("big", Model("big", log), 200)
    with pytest.raises(ValueError) as raised:
        await manager.load("big")
    assert str(raised.value) == "invalid input: model 'big' requires 200 bytes but total budget is only 100 bytes"
    assert log == []


class OnlyLoad:
    def load(self):
        pass


class LoadIsText:
    load = "no"

    def unload(self):
        pass


@pytest.mark.parametrize(
    "model, text",
    [(object(), "model object must have a callable `load` method (or be a CompletionModel with local model support)"),
     (OnlyLoad(), "model object must have a callable `unload` method"),
     (LoadIsText(), "model.load must be callable")],
)
async def test_objects_that_are_not_local_models_are_refused(model, text):
    manager = travik.ModelManager()
    with pytest.raises(TypeError) as raised:
        manager.register("m", model)
    assert str(raised.value) == text
    assert await manager.status() == []


async def test_remote_completion_model_is_refused_and_never_recorded():
    manager = travik.ModelManager(budget_bytes=100)
    remote = travik.CompletionModel.openai(options=travik.ProviderOptions(api_key="sk-test"))
    with pytest.raises(TypeError, match="without local model support"):
        manager.register("remote", remote, 10)
    assert await manager.status() == [] and await manager.used_bytes() == 0

    class PythonLocal(travik.CompletionModel):  # a subclass with its own load and unload is managed
        async def load(self):
            self.done = True

        async def unload(self):
            pass

    local = PythonLocal()
    await manager.register("local", local, 10)
    await manager.load("local")
    assert local.done and await manager.is_loaded("local")


async def test_status_repr_and_getters():
    manager = travik.ModelManager()
    await manager.register('l"m', Model("m", []))
    [status] = await manager.status()
    assert (status.id, status.loaded, status.vram_estimate) == ('l"m', False, 0)
    assert repr(status) == 'ModelStatus(id="l\\"m", loaded=false, vram_estimate=0)'
    with pytest.raises(AttributeError):
        status.loaded = True
