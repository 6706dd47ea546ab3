"""How a Python middleware layer's outcome reaches the caller: results, exceptions and cancellation read the same
whichever step of the layer ends it, with native layers around it or not; calls through one layer in flight
together keep their own contexts; a loop with its own task factory, or in debug mode, runs the layer its way; a layer
whose task is cancelled before its first step ends the call cancelled; and a workflow step can await such a model."""
import asyncio
import contextvars
import gc
import warnings

import pytest

import _travik_testing as native
from child_python import run_child
from travik import ChatMessage, CompletionModel, Middleware, MiddlewareStack, RetryConfig

USER = [ChatMessage.user("hello")]
NO_WAIT = RetryConfig(initial_delay_ms=0, max_delay_ms=0, jitter=False)
PREFIX = "LLM error: middleware error: "


class Echo(CompletionModel):
    def __init__(self):
        super().__init__(model_id="echo")

    async def complete(self, messages, options=None):
        return {"model": "echo", "content": "base"}


def respond(response):
    return response


def as_dict(response):
    return {"model": response.model, "content": f"dict({response.content})"}


def raise_key_error(response):
    raise KeyError("late")


def raise_empty(response):
    raise KeyError()


def raise_cancelled(response):
    raise asyncio.CancelledError()


def return_text(response):
    return "not a response"


def cancel_own_task(response):
    asyncio.current_task().cancel()
    return response


class Ends(Middleware):
    """Suspends `waits` times, forwards the call, and ends as `end` says."""

    def __init__(self, end, waits):
        self.end, self.waits = end, waits

    async def apply(self, model, messages, options=None):
        for _ in range(self.waits):
            await asyncio.sleep(0)
        return self.end(await model.complete(messages, options))


ENDINGS = [
    (respond, "{}"),
    (as_dict, "dict({})"),
    (raise_key_error, RuntimeError(PREFIX + "Middleware.apply() raised: KeyError: 'late'")),
    (raise_empty, RuntimeError(PREFIX + "Middleware.apply() raised: KeyError: ")),
    (raise_cancelled, RuntimeError(PREFIX + "Middleware.apply() raised: CancelledError")),
    (cancel_own_task, RuntimeError(PREFIX + "Middleware.apply() raised: CancelledError")),
    (return_text, RuntimeError(PREFIX + "failed to decode Middleware.apply() result: ValueError: Middleware.apply() "
                                        "must return CompletionResponse or a compatible dict: ")),
]


@pytest.mark.parametrize("bare, content", [(native.instant_model, "caller"), (Echo, "base")],
                         ids=["native model", "python model"])
@pytest.mark.parametrize("waits", [0, 2])
@pytest.mark.parametrize("end, expected", ENDINGS, ids=[end.__name__ for end, _ in ENDINGS])
async def test_a_layer_ends_the_same_in_any_step(bare, content, waits, end, expected):
    loop = asyncio.get_running_loop()
    reports = []  # an outcome the caller got is not reported again, as a task exception never retrieved
    loop.set_exception_handler(lambda _, context: reports.append(context["message"]))
    models = [MiddlewareStack().layer(Ends(end, waits)).apply(bare()),
              MiddlewareStack().with_retry(NO_WAIT).layer(Ends(end, waits)).apply(bare()),
              MiddlewareStack().layer(Ends(end, waits)).apply(bare()).with_retry(NO_WAIT)]
    for model in models:
        for _ in range(2):  # the second call reuses what the first left behind
            if isinstance(expected, str):
                assert (await model.complete(USER)).content == expected.format(content)
            else:
                with pytest.raises(type(expected)) as raised:
                    await model.complete(USER)
                text = str(raised.value)
                assert text == str(expected) if end is not return_text else text.startswith(str(expected))
    del models
    gc.collect()
    loop.set_exception_handler(None)
    assert reports == []


async def test_calls_after_a_layer_ends_keep_their_order_and_contexts():
    request = contextvars.ContextVar("request")
    seen = []

    class Tags(Middleware):
        async def apply(self, model, messages, options=None):
            await asyncio.sleep(0)
            response = await model.complete(messages, options)
            seen.append(request.get())
            request.set("set by the layer")
            return {"model": response.model, "content": request.get()}

    model = MiddlewareStack().layer(Tags()).apply(native.instant_model())

    async def call(tag):
        request.set(tag)
        content = (await model.complete(USER)).content
        return content, request.get()

    results = await asyncio.gather(*(call(f"r{index}") for index in range(8)))
    assert results == [("set by the layer", f"r{index}") for index in range(8)]
    assert sorted(seen) == sorted(f"r{index}" for index in range(8))


def with_task_factory(loop, made):
    def factory(loop, coro, **kwargs):
        made.append(coro)
        return asyncio.Task(coro, loop=loop, **kwargs)
    loop.set_task_factory(factory)


def in_debug_mode(loop, made):
    loop.set_debug(True)


@pytest.mark.parametrize("set_up, tasks_made", [(with_task_factory, 2), (in_debug_mode, 0)],
                         ids=["task factory", "debug mode"])
def test_a_layer_runs_on_loops_set_up_their_own_way(set_up, tasks_made):
    made = []

    async def main():
        set_up(asyncio.get_running_loop(), made)
        model = MiddlewareStack().layer(Ends(as_dict, 1)).apply(native.instant_model())
        return [(await model.complete(USER)).content for _ in range(2)], len(made)

    assert asyncio.run(main()) == (["dict(caller)"] * 2, tasks_made)


async def test_a_layer_task_cancelled_before_its_first_step():
    started = []

    class Records(Middleware):
        async def apply(self, model, messages, options=None):
            started.append(True)
            return await model.complete(messages, options)

    def cancel_at_once(loop, coro, **kwargs):
        task = asyncio.Task(coro, loop=loop, **kwargs)
        task.cancel()
        return task

    model = MiddlewareStack().layer(Records()).apply(native.instant_model())
    loop = asyncio.get_running_loop()
    loop.set_task_factory(cancel_at_once)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(RuntimeError) as raised:
                await model.complete(USER)
            gc.collect()
    finally:
        loop.set_task_factory(None)
    assert str(raised.value) == PREFIX + "Middleware.apply() raised: CancelledError"
    assert started == [] and [w for w in caught if "never awaited" in str(w.message)] == []


# In a fresh interpreter that imports travik first: a step started at once runs in a handler of the run's ready
# queue, and the call's own queue must still be scheduled from there.
WORKFLOW_STEP = """
import asyncio
import travik
import _travik_testing as native
from travik import ChatMessage, Middleware, MiddlewareStack, StartEvent, StopEvent, Workflow, step

class Passthrough(Middleware):
    async def apply(self, model, messages, options=None):
        return await model.complete(messages, options)

async def main():
    model = native.instant_model()
    if LAYERED:
        model = MiddlewareStack().layer(Passthrough()).apply(model)

    @step
    async def ask(ctx, ev: StartEvent):
        first = await model.complete([ChatMessage.user("hello")])
        second = await model.complete([ChatMessage.user("hello")])
        return StopEvent(result=[first.content, second.content])

    handler = await Workflow("ask", [ask]).run()
    print(len((await asyncio.wait_for(handler.result(), 10)).result))

asyncio.run(main())
"""


@pytest.mark.parametrize("layered", [False, True], ids=["bare model", "python layer"])
def test_a_workflow_step_awaits_a_model(layered):
    done = run_child(f"LAYERED = {layered}\n" + WORKFLOW_STEP)
    assert done.stdout.strip() == "2"
