"""The workflow API's exact surface where it was easy to get wrong: the session namespace's mapping protocol,
the handler's refusals and its result() cancellation, input answers given as events, the subclass hook's help
text, the registry context variable inside plain steps, and field stores in reference cycles."""

import asyncio
import contextvars
import gc
import weakref

import pytest

from travik import CallbackFieldStore, Context, Event, InputResponseEvent, StopEvent, Workflow, step


async def run_in_step(body, *, asynchronous=False):
    """Runs `body(ctx)` inside a one-step workflow and returns what it returned."""
    if asynchronous:

        @step
        async def probe(ctx, ev):
            return StopEvent(result=body(ctx))

    else:

        @step
        def probe(ctx, ev):
            return StopEvent(result=body(ctx))

    handler = await Workflow("probe", [probe]).run()
    return (await handler.result()).result


def outcome(call):
    try:
        return ("ok", call())
    except BaseException as error:  # noqa: BLE001 - the table records every kind
        return (type(error).__name__, str(error) if not isinstance(error, KeyError) else error.args)


# ---- the session namespace as a mapping ------------------------------------------------------------------


async def test_session_namespace_subscripts_like_its_methods():
    def body(ctx: Context):
        session = ctx.session
        held = object()
        session["db"] = held
        session["nothing"] = None

        def delete():
            del session["db"]

        results = {
            "same object by subscript": outcome(lambda: session["db"] is held),
            "same object through a new namespace": outcome(lambda: ctx.session["db"] is held),
            "in": outcome(lambda: "db" in session),
            "in, absent": outcome(lambda: "absent" in session),
            "stored None is present": outcome(lambda: ("nothing" in session, session["nothing"])),
            "absent subscript": outcome(lambda: session["absent"]),
            "delete": outcome(delete),
            "still there after delete": outcome(lambda: session.get("db") is held),
            "int key, in": outcome(lambda: 5 in session),
            "int key, read": outcome(lambda: session[5]),
        }
        return {name: list(value) for name, value in results.items()}

    results = await run_in_step(body)
    assert results == {
        "same object by subscript": ["ok", True],
        "same object through a new namespace": ["ok", True],
        "in": ["ok", True],
        "in, absent": ["ok", False],
        "stored None is present": ["ok", [True, None]],
        "absent subscript": ["KeyError", ["absent"]],
        "delete": ["NotImplementedError", "can't delete item"],
        "still there after delete": ["ok", True],
        "int key, in": ["TypeError", "argument 'key': 'int' object is not an instance of 'str'"],
        "int key, read": ["TypeError", "argument 'key': 'int' object is not an instance of 'str'"],
    }


async def test_state_namespace_stores_none_by_subscript():
    def body(ctx):
        ctx.state["k"] = None
        return ["k" in ctx.state, ctx.state.get("k", 5)]

    assert await run_in_step(body) == [False, 5]


def test_session_attribute_help_text():
    assert Context.session.__doc__.startswith("Live in-process references.\n\n")
    assert "session_pause_policy" in Context.session.__doc__


# ---- the handler ------------------------------------------------------------------------------------------


async def test_cancelling_result_aborts_the_run_and_consumes_the_handler():
    never = asyncio.Event()

    @step
    async def stuck(ctx, ev):
        await never.wait()
        return StopEvent(result=1)

    handler = await Workflow("stuck", [stuck], timeout=60).run()
    events = handler.stream_events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(handler.result(), 0.2)

    async def drain():
        return [event.event_type async for event in events]

    # The abort ends the stream; without it the iterator would wait for the run's 60-second timeout.
    seen = await asyncio.wait_for(drain(), 10)
    assert "travik::StreamEnd" not in seen
    with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
        await handler.result()
    never.set()


async def test_consumed_handler_calls_return_awaitables_that_fail():
    @step
    async def done(ctx, ev):
        return StopEvent(result=1)

    handler = await Workflow("once", [done]).run()
    await handler.result()
    calls = {
        "pause": handler.pause,
        "resume_in_place": handler.resume_in_place,
        "abort": handler.abort,
        "cost_total_usd": handler.cost_total_usd,
        "respond_to_input": lambda: handler.respond_to_input("r1", {"a": 1}),
    }
    for name, call in calls.items():
        pending = call()
        assert asyncio.isfuture(pending), name
        with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
            await pending


async def test_respond_to_input_takes_an_input_response_event():
    @step
    async def ask(ctx, ev):
        return Event("travik::InputRequestEvent", request_id="r1", prompt="name?", metadata=None)

    @step(accepts=["travik::InputResponseEvent"])
    async def answer(ctx, ev):
        return StopEvent(result=f"hello {ev.response['name']}")

    async def wait_for_request(handler):
        async for event in handler.stream_events():
            if event.to_dict().get("event_type") == "travik::InputRequestEvent":
                return

    handler = await Workflow("human", [ask, answer]).run()
    await asyncio.wait_for(wait_for_request(handler), 5)
    # The event carries its own answer; the second argument is not looked at, not even converted.
    await handler.respond_to_input(InputResponseEvent("r1", {"name": "Ada"}), object())
    assert (await handler.result()).result == "hello Ada"


@pytest.mark.parametrize(
    ("args", "text"),
    [
        (("r1",), "respond_to_input: 'response' is required when 'request_id' is a string"),
        (("r1", None), "respond_to_input: 'response' is required when 'request_id' is a string"),
        ((5, {}), "argument 'request_id': 'int' object is not an instance of 'str'"),
    ],
)
async def test_respond_to_input_refusals_come_from_the_call(args, text):
    @step
    async def done(ctx, ev):
        return StopEvent(result=1)

    handler = await Workflow("refusals", [done]).run()
    with pytest.raises(TypeError) as raised:
        handler.respond_to_input(*args)
    assert str(raised.value) == text
    await handler.result()


# ---- events -----------------------------------------------------------------------------------------------


def test_init_subclass_hook_has_its_text_signature_and_help():
    hook = Event.__init_subclass__
    assert hook.__text_signature__ == "($cls, **_kwargs)"
    assert hook.__doc__.startswith("Called when a Python subclass of Event is defined.\n\n")


@pytest.mark.parametrize(
    ("class_name", "keywords", "expected"),
    [
        ("Greet", {}, "Event('Greet', {\"x\":1})"),
        ("Tagged", {"flavour": "extra"}, "Event('Tagged', {\"x\":1})"),
        ("StopEvent", {}, "Event('', {\"x\":1})"),
        ("StartEvent", {}, "Event('', {\"x\":1})"),
    ],
)
def test_subclasses_get_their_generated_init(class_name, keywords, expected):
    body = {} if class_name in ("StopEvent", "StartEvent") else {"__init__": lambda self, **kw: None}
    cls = type(class_name, (Event,), body, **keywords)
    assert repr(cls(x=1)) == expected
    grandchild = type(class_name + "Child", (cls,), {})
    assert grandchild(y=2).event_type == (class_name + "Child")


# ---- the registry context variable -------------------------------------------------------------------------


def _registry_variable_value():
    for variable, value in contextvars.copy_context().items():
        if variable.name == "_travik_session_registry":
            return value
    return None


@pytest.mark.parametrize("asynchronous", [False, True])
async def test_steps_see_their_registry_handle_in_the_context_variable(asynchronous):
    name = await run_in_step(lambda ctx: type(_registry_variable_value()).__name__, asynchronous=asynchronous)
    assert name == "_SessionRegistryHandle"


async def test_plain_step_resets_the_context_variable_even_when_it_raises():
    after = []

    @step
    def fails(ctx, ev):
        raise ValueError("boom")

    @step
    def reads(ctx, ev):
        after.append(type(_registry_variable_value()).__name__)
        return StopEvent(result=1)

    handler = await Workflow("fails", [fails]).run()
    with pytest.raises(RuntimeError, match="ValueError: boom"):
        await handler.result()
    # A later run's plain step sees its own handle, set fresh for its call.
    handler = await Workflow("reads", [reads]).run()
    await handler.result()
    assert after == ["_SessionRegistryHandle"]


# ---- field stores in reference cycles ----------------------------------------------------------------------


def test_a_callback_field_store_in_a_cycle_is_collected():
    class Sentinel:
        pass

    sentinel = Sentinel()
    alive = weakref.ref(sentinel)
    box = [sentinel]
    store = CallbackFieldStore(lambda key, value: box, lambda key: box)
    box.append(store)
    del sentinel, store, box
    gc.collect()
    assert alive() is None


# ---- child runs started from a step ------------------------------------------------------------------------


async def test_a_child_run_started_in_a_step_resolves_the_parents_live_objects():
    @step
    async def parent(ctx, ev):
        live = object()

        @step
        async def child(ctx, ev):
            return StopEvent(result=ev.held is live)

        handler = await Workflow("child", [child]).run(held=live)
        return StopEvent(result=(await handler.result()).result)

    handler = await Workflow("parent", [parent]).run()
    assert (await handler.result()).result is True


async def test_a_top_level_run_refuses_a_value_without_a_json_form():
    @step
    async def never(ctx, ev):
        return StopEvent(result=1)

    with pytest.raises(TypeError, match="^cannot serialize `object` to JSON outside an active workflow step"):
        Workflow("top", [never]).run(held=object())


@pytest.mark.parametrize(
    ("args", "text"),
    [
        ((1,), "Workflow.run() takes 0 positional arguments but 1 was given"),
        ((1, 2), "Workflow.run() takes 0 positional arguments but 2 were given"),
    ],
)
async def test_run_refuses_positional_arguments(args, text):
    @step
    async def never(ctx, ev):
        return StopEvent(result=1)

    with pytest.raises(TypeError) as raised:
        Workflow("positional", [never]).run(*args)
    assert str(raised.value) == text


# ---- results resolve through their event's registry --------------------------------------------------------


async def test_result_resolves_through_the_events_registry_not_session_refs():
    from travik import WorkflowResult

    live = object()

    @step
    async def keep(ctx, ev):
        return StopEvent(result=live)

    finished = await (await Workflow("keep", [keep]).run()).result()
    assert finished.result is live
    (key,) = finished.session_refs.keys()
    marker = {"__travik_session_ref__": str(key)}
    # Built outside a step, the event carries no registry: the registry given as session_refs is not used.
    hand_made = WorkflowResult(Event("X", result=marker), session_refs=finished.session_refs)
    with pytest.raises(RuntimeError) as raised:
        hand_made.result
    assert str(raised.value) == (
        f"session ref `{key}` cannot be resolved: no registry is installed (this value can only be read from "
        "inside an active workflow step or the workflow handler that produced it)"
    )
    # The handler's own result keeps resolving, as often as it is read.
    assert WorkflowResult(finished.event).result is live
