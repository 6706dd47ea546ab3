"""The agent loop from Python: ToolDef, AgentConfig/AgentEvent/AgentResult, run_agent, run_agent_with_callback.

The model is either a scripted CompletionModel subclass (answers taken from a list, requests recorded) or the
OpenAI provider against the shared HTTP mock.
"""
import asyncio
import collections.abc
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import openai_wire
from rendezvous import Rendezvous
from travik import (AgentConfig, AgentEvent, AgentResult, ChatMessage, CompletionModel, CompletionOptions,
                    FINISH_WORKFLOW_TOOL_NAME, LlmPayload, ProviderOptions, ToolDef, ToolOutput, finish_workflow_tool, run_agent,
                    run_agent_with_callback)

CHAT = "/v1/chat/completions"
USER = [ChatMessage.user("What is 2 + 3?")]
ADD_SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}}


def call(name, arguments, call_id=None):
    return {"id": call_id or f"call_{name}", "name": name, "arguments": arguments}


def answer(content=None, tool_calls=(), cost=None, usage=None):
    response = {"model": "scripted", "content": content, "tool_calls": list(tool_calls)}
    if cost is not None:
        response["cost"] = cost
    if usage is not None:
        response["usage"] = usage
    return response


class Scripted(CompletionModel):
    """Answers from a script, one entry per call; records the tool names and message counts it was sent."""

    def __init__(self, *answers):
        super().__init__(model_id="scripted")
        self.answers = list(answers)
        self.requests = []

    async def complete(self, messages, options=None):
        tools = [tool.name for tool in (options.tools or [])] if options is not None else []
        self.requests.append({"messages": list(messages), "tools": tools})
        await asyncio.sleep(0)
        if not self.answers:
            raise RuntimeError("script exhausted")
        return self.answers.pop(0)


def add_tool(record=None, is_exit=False):
    def add(args):
        if record is not None:
            record.append(("add", args, threading.current_thread().name))
        return args["a"] + args["b"]
    return ToolDef(name="add", description="Add two integers.", parameters=ADD_SCHEMA, handler=add, is_exit=is_exit)


# ToolDef

def test_tool_def_getters_and_repr():
    handler = lambda args: args  # noqa: E731
    tool = ToolDef(name="search", description="Search.", parameters={"type": "object", "properties": {}},
                   handler=handler)
    assert repr(tool) == "ToolDef(name='search', is_exit=false)"
    assert tool.is_exit is False and tool.handler is handler
    first, second = tool.parameters, tool.parameters
    assert first == second and first is not second
    assert list(first) == ["properties", "type"]
    with pytest.raises(AttributeError):
        tool.name = "other"


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(name=1), TypeError, "argument 'name'"),
    (dict(description=None), TypeError, "argument 'description'"),
    (dict(is_exit="yes"), TypeError, "argument 'is_exit'"),
    (dict(parameters=object()), TypeError, "cannot"),
])
def test_tool_def_argument_errors(kwargs, error, text):
    base = dict(name="t", description="d", parameters={}, handler=None)
    base.update(kwargs)
    with pytest.raises(error, match=text):
        ToolDef(**base)


def test_tool_def_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    holder.tool = ToolDef(name="t", description="", parameters={}, handler=lambda args: holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


def test_finish_workflow_tool():
    first, second = finish_workflow_tool(), finish_workflow_tool()
    assert FINISH_WORKFLOW_TOOL_NAME == first.name == "finish_workflow"
    assert repr(first) == "ToolDef(name='finish_workflow', is_exit=true)"
    assert first.description == "Signal that the workflow is finished and return a final answer to the user."
    assert first.parameters == {
        "additionalProperties": True, "required": ["result"], "type": "object",
        "properties": {"result": {"type": "string", "description": "Final answer for the human. Free-form text."}}}
    assert first.handler is not second.handler and first.handler.__name__ == "_finish"
    args = {"result": "x"}
    assert first.handler(args) is args


def test_completion_options_take_tool_defs():
    tool = add_tool()
    options = CompletionOptions(tools=[tool])
    assert options.tools[0] is tool
    with pytest.raises(TypeError, match="argument 'tools': 'int' object is not an instance of 'ToolDef'"):
        CompletionOptions(tools=[1])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        CompletionOptions(tools="add")


async def test_subclass_model_sees_tool_defs_without_handlers():
    seen = []

    class Peek(CompletionModel):
        async def complete(self, messages, options=None):
            seen.extend(options.tools)
            return answer("done")

    await run_agent(Peek(), USER, tools=[add_tool()])
    assert [tool.name for tool in seen] == ["add", "finish_workflow"]
    assert all(tool.handler is None and tool.is_exit is False for tool in seen)
    assert seen[0].parameters == ADD_SCHEMA


async def test_typed_tools_run_in_the_agent():
    from pydantic import BaseModel
    from travik import TypedTool, typed_tool_simple

    class AddArgs(BaseModel):
        a: int
        b: int

    async def add_async(args: AddArgs) -> int:
        return args.a + args.b

    tools = [TypedTool(name="add", description="Add.", args_model=AddArgs, handler=add_async).as_tool_def(),
             typed_tool_simple(name="mul", description="Multiply.", args_model=AddArgs,
                               handler=lambda args: args.a * args.b)]
    assert [type(t).__name__ for t in tools] == ["ToolDef", "ToolDef"]
    model = Scripted(answer(tool_calls=[call("add", {"a": 2, "b": 3}), call("mul", {"a": 2, "b": 3})]), answer("ok"))
    events = []
    await run_agent_with_callback(model, USER, tools=tools, config=AgentConfig(), callback=events.append)
    assert [e.result for e in events if e.kind == "tool_result"] == [5, 6]


# AgentConfig, AgentEvent, AgentResult

def test_agent_config_defaults_and_conversions():
    config = AgentConfig()
    assert (config.max_iterations, config.add_finish_tool, config.no_finish_tool, config.tool_concurrency) == (
        10, False, False, 0)
    assert config.finish_tool_name is config.system_prompt is config.temperature is config.max_tokens is None
    assert repr(config) == "AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=false)"
    config = AgentConfig(max_iterations=20, temperature=0.0, tool_concurrency=4)
    assert repr(config) == "AgentConfig(max_iterations=20, tool_concurrency=4, add_finish_tool=false)"
    assert config.temperature == 0.0
    assert AgentConfig(temperature=0.7).temperature == 0.699999988079071
    assert AgentConfig(max_iterations=0).max_iterations == 0


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(max_iterations=-1), OverflowError, "out of range integral type conversion attempted"),
    (dict(max_iterations=4294967296), OverflowError, "out of range integral type conversion attempted"),
    (dict(max_iterations="3"), TypeError, "argument 'max_iterations'"),
    (dict(add_finish_tool=None), TypeError, "argument 'add_finish_tool'"),
    (dict(tool_concurrency=-1), OverflowError, None),
    (dict(max_tokens=2 ** 32), OverflowError, "out of range"),
])
def test_agent_config_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        AgentConfig(**kwargs)


def test_event_and_result_have_no_constructor():
    for cls in (AgentEvent, AgentResult):
        with pytest.raises(TypeError):
            cls()


# Runs against the scripted model

async def test_answer_at_once():
    model = Scripted(answer("5"))
    result = await run_agent(model, USER, tools=[])
    assert result.response.content == "5" and result.iterations == 0 and result.total_cost is None
    assert repr(result) == "AgentResult(iterations=0, cost=None)"
    assert model.requests[0]["tools"] == ["finish_workflow"]
    first, second = result.response, result.response
    assert first is not second and first.content == second.content
    assert result.messages is not result.messages


async def test_tool_calls_are_executed_and_results_go_back():
    record = []
    model = Scripted(answer(tool_calls=[call("add", {"a": 2, "b": 3})], cost=0.25), answer("5", cost=0.25))
    result = await run_agent(model, USER, tools=[add_tool(record)], system_prompt="Be exact.")
    assert result.response.content == "5" and result.iterations == 1
    assert repr(result) == "AgentResult(iterations=1, cost=Some(0.5))"
    assert record[0][1] == {"a": 2, "b": 3}
    assert record[0][2] != threading.main_thread().name  # plain handlers run on a runtime worker
    roles = [str(m.role) for m in result.messages]
    assert [m.content for m in result.messages][:2] == ["Be exact.", "What is 2 + 3?"]
    assert len(roles) == 4  # system, user, assistant with the call, tool
    assert result.messages[3].tool_call_id == "call_add"
    assert len(model.requests[1]["messages"]) == 4


async def test_tools_of_a_sequence_made_on_read_reach_the_model_and_run():
    class MadeOnRead(collections.abc.Sequence):
        """Makes each ToolDef as it is read: nothing but the reader holds them."""

        def __len__(self):
            return 2

        def __getitem__(self, index):
            if not 0 <= index < 2:
                raise IndexError(index)
            return ToolDef(name=f"add_number_{index}_of_a_made_sequence", description="Add two integers." * 4,
                           parameters=ADD_SCHEMA, handler=lambda args: ran.append((index, args)))

    ran = []
    model = Scripted(answer(tool_calls=[call("add_number_1_of_a_made_sequence", {"a": 2, "b": 3})]), answer("5"))
    result = await run_agent(model, USER, tools=MadeOnRead())
    assert model.requests[0]["tools"] == ["add_number_0_of_a_made_sequence", "add_number_1_of_a_made_sequence",
                                          "finish_workflow"]
    assert result.response.content == "5" and ran == [(1, {"a": 2, "b": 3})]


async def test_async_tools_run_on_the_callers_loop():
    loop_thread = threading.current_thread().name

    async def lookup(args):
        await asyncio.sleep(0)
        return {"thread": threading.current_thread().name, "key": args["key"]}

    tool = ToolDef(name="lookup", description="Look up.", parameters={}, handler=lookup)
    model = Scripted(answer(tool_calls=[call("lookup", {"key": "k"})]), answer("ok"))
    events = []
    result = await run_agent_with_callback(model, USER, tools=[tool], config=AgentConfig(), callback=events.append)
    assert result.response.content == "ok"
    tool_result = next(e for e in events if e.kind == "tool_result")
    assert tool_result.result == {"thread": loop_thread, "key": "k"} and tool_result.tool_name == "lookup"


@pytest.mark.parametrize("handler, expected", [
    (lambda args: None, None),
    (lambda args: "text", "text"),
    (lambda args: [1, {"b": True}], [1, {"b": True}]),
    (lambda args: ToolOutput({"x": 1}, llm_override=LlmPayload.text("short")), {"x": 1}),
])
async def test_tool_result_conversion(handler, expected):
    tool = ToolDef(name="t", description="", parameters={}, handler=handler)
    events = []
    model = Scripted(answer(tool_calls=[call("t", {})]), answer("ok"))
    await run_agent_with_callback(model, USER, tools=[tool], config=AgentConfig(), callback=events.append)
    assert [e.result for e in events if e.kind == "tool_result"] == [expected]


async def test_two_tools_in_one_iteration_event_sequence():
    model = Scripted(answer(tool_calls=[call("add", {"a": 1, "b": 1}, "c1"), call("add", {"a": 2, "b": 2}, "c2")]),
                     answer("done"))
    events = []
    await run_agent_with_callback(model, USER, tools=[add_tool()], config=AgentConfig(), callback=events.append)
    assert [(e.kind, e.iteration) for e in events] == [
        ("tool_called", 0), ("tool_called", 0), ("tool_result", 0), ("tool_result", 0),
        ("iteration_complete", 0), ("iteration_complete", 1)]
    assert [e.tool_call.id for e in events[:2]] == ["c1", "c2"]
    assert [e.result for e in events[2:4]] == [2, 4]
    assert [e.had_tool_calls for e in events[4:]] == [True, False]
    assert events[0].had_tool_calls is None and events[4].tool_call is events[4].tool_name is events[4].result is None
    assert repr(events[0]) == 'AgentEvent(kind="tool_called", iteration=0)'


async def test_unknown_tool_fails_the_run():
    model = Scripted(answer(tool_calls=[call("nope", {})]))
    with pytest.raises(RuntimeError, match="^tool error: unknown tool: nope$"):
        await run_agent(model, USER, tools=[add_tool()])


@pytest.mark.parametrize("handler, text", [
    (lambda args: (_ for _ in ()).throw(ValueError("boom")), "tool error: ValueError: boom"),
    (None, "tool error: TypeError: 'NoneType' object is not callable"),
    (5, "tool error: TypeError: 'int' object is not callable"),
    (lambda args: object(), "tool error: TypeError"),
])
async def test_tool_errors(handler, text):
    tool = ToolDef(name="t", description="", parameters={}, handler=handler)
    model = Scripted(answer(tool_calls=[call("t", {})]))
    with pytest.raises(RuntimeError) as raised:
        await run_agent(model, USER, tools=[tool])
    assert type(raised.value) is RuntimeError and str(raised.value).startswith(text)


async def test_plain_handler_called_with_null_arguments():
    seen = []
    tool = ToolDef(name="t", description="", parameters={}, handler=lambda args: seen.append(args) or "ok")
    await run_agent(Scripted(answer(tool_calls=[call("t", None)]), answer("done")), USER, tools=[tool])
    assert seen == [None]


async def test_async_tool_error():
    async def failing(args):
        raise ValueError("boom")

    model = Scripted(answer(tool_calls=[call("t", {})]))
    with pytest.raises(RuntimeError, match="^tool error: ValueError: boom$"):
        await run_agent(model, USER, tools=[ToolDef(name="t", description="", parameters={}, handler=failing)])


async def test_plain_function_returning_a_coroutine_is_refused(recwarn):
    async def inner(args):
        return 1

    tool = ToolDef(name="t", description="", parameters={}, handler=lambda args: inner(args))
    model = Scripted(answer(tool_calls=[call("t", {})]))
    with pytest.raises(RuntimeError, match="^tool error: "):
        await run_agent(model, USER, tools=[tool])
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_finish_tool_and_exit_tools():
    # The built-in "finish": no event, the answer becomes the response.
    model = Scripted(answer(tool_calls=[call("finish", {"answer": "42"})]))
    events = []
    result = await run_agent_with_callback(model, USER, tools=[], config=AgentConfig(add_finish_tool=True),
                                           callback=events.append)
    assert (result.response.content, str(result.response.finish_reason), events) == ("42", "finish_tool", [])
    assert model.requests[0]["tools"] == ["finish", "finish_workflow"]

    # The built-in exit tool under a chosen name, never executed.
    model = Scripted(answer(tool_calls=[call("done", {"result": "r", "summary": "s"})]))
    result = await run_agent_with_callback(model, USER, tools=[], config=AgentConfig(finish_tool_name="done"),
                                           callback=events.append)
    assert model.requests[0]["tools"] == ["done"]
    assert result.response.content == "s" and str(result.response.finish_reason) == "exit_tool"
    assert result.response.metadata_extra == {"result": "r", "summary": "s"}
    assert [e.kind for e in events] == ["tool_called", "tool_result", "iteration_complete"]
    assert events[1].result == {"result": "r", "summary": "s"}

    # A Python exit tool: the handler is not run.
    record = []
    model = Scripted(answer(tool_calls=[call("add", {"a": 1, "b": 2})]))
    result = await run_agent(model, USER, tools=[add_tool(record, is_exit=True)])
    assert record == [] and str(result.response.finish_reason) == "exit_tool"

    # finish_workflow_tool() given: offered once; no_finish_tool leaves the built-in out.
    model = Scripted(answer("x"))
    await run_agent(model, USER, tools=[finish_workflow_tool()])
    assert model.requests[0]["tools"] == ["finish_workflow"]
    model = Scripted(answer("x"))
    await run_agent_with_callback(model, USER, tools=[add_tool()], config=AgentConfig(no_finish_tool=True),
                                  callback=None)
    assert model.requests[0]["tools"] == ["add"]


async def test_iteration_budget():
    model = Scripted(answer("closing"))
    result = await run_agent(model, USER, tools=[add_tool()], max_iterations=0)
    assert result.iterations == 0 and result.response.content == "closing" and model.requests[0]["tools"] == []

    model = Scripted(answer(tool_calls=[call("add", {"a": 1, "b": 1})]),
                     answer(tool_calls=[call("add", {"a": 1, "b": 1})]), answer("closing"))
    events = []
    result = await run_agent_with_callback(model, USER, tools=[add_tool()], config=AgentConfig(max_iterations=2),
                                           callback=events.append)
    assert result.iterations == 2 and result.response.content == "closing"
    assert model.requests[2]["tools"] == [] and events[-1].kind == "iteration_complete" and events[-1].iteration == 1


async def test_tool_concurrency_limits_executions():
    active, peak = [0], [0]
    lock = threading.Lock()

    async def slow(args):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        await asyncio.sleep(0.01)
        with lock:
            active[0] -= 1
        return args["i"]

    tool = ToolDef(name="slow", description="", parameters={}, handler=slow)
    calls = [call("slow", {"i": i}, f"c{i}") for i in range(6)]
    for limit, expected in ((2, 2), (0, 6)):
        peak[0] = 0
        model = Scripted(answer(tool_calls=calls), answer("ok"))
        events = []
        await run_agent_with_callback(model, USER, tools=[tool], config=AgentConfig(tool_concurrency=limit),
                                      callback=events.append)
        assert peak[0] == expected
        assert [e.result for e in events if e.kind == "tool_result"] == list(range(6))


# Callbacks

async def test_raising_callback_is_dropped_unlogged_and_the_run_goes_on(capfd):
    kinds = []

    def callback(event):
        kinds.append(event.kind)
        raise ValueError("callback broke")

    model = Scripted(answer(tool_calls=[call("add", {"a": 2, "b": 3})]), answer("5"))
    result = await run_agent_with_callback(model, USER, tools=[add_tool()], config=AgentConfig(), callback=callback)
    assert result.response.content == "5"
    assert kinds == ["tool_called", "tool_result", "iteration_complete", "iteration_complete"]
    err = capfd.readouterr().err
    assert "callback broke" not in err and "agent event callback failed" not in err


async def test_callbacks_that_wait_for_one_another_hold_up_no_run():
    # Twice as many runs as the runtime has workers, each run's first event callback waiting (the interpreter lock
    # let go) until every run has reached its own: runs placed beside a waiting callback go on.
    rendezvous = Rendezvous()
    count = rendezvous.count
    runs = [run_agent_with_callback(Scripted(answer("5")), USER, tools=[add_tool()], config=AgentConfig(),
                                    callback=rendezvous.on_first_call()) for _ in range(count)]
    results = await asyncio.gather(*runs)
    assert [result.response.content for result in results] == ["5"] * count
    assert rendezvous.waited == [True] * count


async def test_async_callback_is_awaited_on_the_loop_in_order(capfd):
    # Each event's coroutine runs on the caller's loop and ends before the next event; what it raises is dropped
    # unlogged, as a plain callback's exception is.
    loop_thread = threading.current_thread().name
    seen = []

    async def callback(event):
        seen.append(("start", event.kind, threading.current_thread().name))
        await asyncio.sleep(0.001)
        seen.append(("end", event.kind))
        if event.kind == "tool_result":
            raise KeyError("late")

    model = Scripted(answer(tool_calls=[call("add", {"a": 2, "b": 3})]), answer("5"))
    result = await run_agent_with_callback(model, USER, tools=[add_tool()], config=AgentConfig(), callback=callback)
    assert result.response.content == "5"
    kinds = ["tool_called", "tool_result", "iteration_complete", "iteration_complete"]
    assert [s[1] for s in seen] == [k for k in kinds for _ in range(2)]
    assert [s[0] for s in seen] == ["start", "end"] * 4
    assert {s[2] for s in seen if s[0] == "start"} == {loop_thread}
    err = capfd.readouterr().err
    assert "KeyError" not in err and "agent event callback failed" not in err


async def test_non_callable_callback_does_not_fail_the_run():
    result = await run_agent_with_callback(Scripted(answer("x")), USER, tools=[], config=AgentConfig(), callback=3)
    assert result.response.content == "x"


# Arguments

@pytest.mark.parametrize("kwargs, error, text", [
    (dict(messages="hi"), TypeError, "argument 'messages': Can't extract `str` to `Vec`"),
    (dict(messages=[1]), TypeError, "argument 'messages': 'int' object is not an instance of 'ChatMessage'"),
    (dict(messages=3), TypeError, "argument 'messages': 'int' object is not an instance of 'Sequence'"),
    (dict(tools="add"), TypeError, "argument 'tools': Can't extract `str` to `Vec`"),
    (dict(tools=[1]), TypeError, "argument 'tools': 'int' object is not an instance of 'ToolDef'"),
    (dict(model=None), TypeError, "argument 'model': 'None' is not an instance of 'CompletionModel'"),
    (dict(tool_concurrency=-1), OverflowError, None),
    (dict(max_iterations=-1), OverflowError, "out of range integral type conversion attempted"),
    # Several bad at once: the first in signature order is reported.
    (dict(model=1, messages=3, tools=[1], max_iterations=-1), TypeError, "argument 'model'"),
    (dict(messages=3, tools=[1], max_iterations=-1), TypeError, "argument 'messages'"),
    (dict(tools=[1], max_iterations=-1), TypeError, "argument 'tools'"),
    (dict(system_prompt=1, temperature="x"), TypeError, "argument 'system_prompt'"),
    (dict(temperature="x", max_tokens=-1, add_finish_tool=None), TypeError, "argument 'temperature'"),
    (dict(add_finish_tool=None, tool_concurrency=-1), TypeError, "argument 'add_finish_tool'"),
])
async def test_run_agent_argument_errors(kwargs, error, text):
    base = dict(model=Scripted(), messages=USER, tools=[])
    base.update(kwargs)
    with pytest.raises(error, match=text):
        run_agent(**base)


def test_run_agent_needs_tools_and_a_loop():
    with pytest.raises(TypeError):
        run_agent(Scripted(), USER)
    with pytest.raises(RuntimeError):
        run_agent(Scripted(), USER, tools=[])


async def test_run_agent_with_callback_config_error():
    with pytest.raises(TypeError, match="argument 'config': 'int' object is not an instance of 'AgentConfig'"):
        run_agent_with_callback(Scripted(), USER, tools=[], config=1, callback=print)


# Against the HTTP mock

async def test_agent_over_http(mock_http):
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=mock_http.url + "/v1"))
    mock_http.add_route(CHAT, build="openai_wire.chat_completion",
                        args={"tool_calls": [{"name": "add", "arguments": {"a": 2, "b": 3}, "id": "call_1"}]}, times=1)
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "2 + 3 = 5"}, times=1)
    result = await run_agent(model, USER, tools=[add_tool()], temperature=0.5, max_tokens=64)
    assert result.response.content == "2 + 3 = 5" and result.iterations == 1
    first = json.loads(mock_http.request_body(CHAT, 0))
    assert [t["function"]["name"] for t in first["tools"]] == ["add", "finish_workflow"]
    assert first["temperature"] == 0.5 and 64 in (first.get("max_tokens"), first.get("max_completion_tokens"))
    second = json.loads(mock_http.request_body(CHAT, 1))
    assert second["messages"][-1] == {"role": "tool", "tool_call_id": "call_1", "content": "5"}


async def test_rejected_key_raises_runtime_error(mock_http):
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-bad", base_url=mock_http.url + "/v1"))
    mock_http.add_route(CHAT, **openai_wire.error(401, "Incorrect API key provided"))
    with pytest.raises(RuntimeError, match="^authentication failed") as raised:
        await run_agent(model, USER, tools=[])
    assert type(raised.value) is RuntimeError


async def test_cancelling_a_run_stops_it():
    started = asyncio.Event()

    async def slow(args):
        started.set()
        await asyncio.sleep(30)

    tool = ToolDef(name="slow", description="", parameters={}, handler=slow)
    model = Scripted(answer(tool_calls=[call("slow", {})]), answer("never"))
    task = asyncio.ensure_future(run_agent(model, USER, tools=[tool]))
    await asyncio.wait_for(started.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(model.requests) == 1


def test_a_process_that_ran_a_plain_tool_exits_cleanly():
    # The helper that calls plain handlers lives for the whole process; a process that used it must still end
    # cleanly, after the interpreter has gone.
    code = textwrap.dedent("""
        import asyncio
        from travik import ChatMessage, CompletionModel, ToolDef, run_agent

        class Scripted(CompletionModel):
            def __init__(self, *answers):
                super().__init__(model_id="scripted")
                self.answers = list(answers)

            async def complete(self, messages, options=None):
                return self.answers.pop(0)

        call = {"id": "call_add", "name": "add", "arguments": {"a": 2, "b": 3}}
        model = Scripted({"model": "scripted", "content": None, "tool_calls": [call]},
                         {"model": "scripted", "content": "5", "tool_calls": []})
        add = ToolDef(name="add", description="", parameters={}, handler=lambda args: args["a"] + args["b"])

        async def main():
            return await run_agent(model, [ChatMessage.user("2 + 3?")], tools=[add])

        print(asyncio.run(main()).response.content)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "5\n"
