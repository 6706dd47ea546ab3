"""Workflow steps that call a completion model over real HTTP against the shared mock: async steps await it,
plain steps use the blocking wrapper, a fan-out calls it concurrently, and a provider error fails the run with the
step's text."""

import json

import pytest
from child_python import run_child

from travik import (BlockingCompletionModel, ChatMessage, CompletionModel, Event, ProviderOptions, StartEvent,
                    StopEvent, Workflow, step)

CHAT = "/v1/chat/completions"


def model_on(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))


def reply(server, content):
    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": content})


class Question(Event):
    pass


class Answer(Event):
    pass


def async_steps(model):
    @step
    async def ask(ctx, ev: StartEvent):
        response = await model.complete([ChatMessage.user(ev.topic)])
        return StopEvent(result=response.content)

    return [ask]


def plain_steps(model):
    blocking = BlockingCompletionModel(model)

    @step
    def ask(ctx, ev: StartEvent):
        return StopEvent(result=blocking.complete([ChatMessage.user(ev.topic)]).content)

    return [ask]


@pytest.mark.parametrize("steps", [async_steps, plain_steps], ids=["async", "plain"])
async def test_a_step_calls_the_model_and_returns_its_answer(mock_http, steps):
    reply(mock_http, "tides follow the moon")
    result = await (await Workflow("ask", steps(model_on(mock_http))).run(topic="tides")).result()
    assert result.result == "tides follow the moon"
    body = json.loads(mock_http.request_body(CHAT, 0))
    assert body["messages"] == [{"role": "user", "content": "tides"}]


async def test_a_fan_out_calls_the_model_once_per_branch(mock_http):
    reply(mock_http, "ok")
    model = model_on(mock_http)
    topics = [f"topic {i}" for i in range(8)]

    @step
    async def split(ctx, ev: StartEvent):
        return [Question(topic=topic) for topic in topics]

    @step(max_concurrency=4)
    async def ask(ctx, ev: Question):
        response = await model.complete([ChatMessage.user(ev.topic)])
        return Answer(topic=ev.topic, text=response.content)

    @step(max_concurrency=1)  # one read-modify-write at a time
    async def gather(ctx, ev: Answer):
        done = ctx.get("done", []) + [ev.topic]
        ctx.set("done", done)
        if len(done) == len(topics):
            return StopEvent(result=sorted(done))

    result = await (await Workflow("fan", [split, ask, gather]).run()).result()
    assert result.result == sorted(topics)
    asked = sorted(json.loads(mock_http.request_body(CHAT, n))["messages"][0]["content"] for n in range(len(topics)))
    assert asked == sorted(topics)


async def test_a_provider_error_fails_the_run_with_the_steps_text(mock_http):
    body = json.dumps({"error": {"message": "bad key", "type": "x", "code": None}})
    mock_http.add_route(CHAT, status=401, body=body, headers=[["Content-Type", "application/json"]])
    handler = await Workflow("ask", async_steps(model_on(mock_http))).run(topic="tides")
    with pytest.raises(RuntimeError) as raised:
        await handler.result()
    assert str(raised.value).startswith(
        "Workflow error: step 'ask' failed: Workflow error: ValueError: authentication failed: ")


EXIT_CHILD = """
import asyncio
from mock_http import MockHttpServer
from travik import (ChatMessage, CompletionModel, ProviderOptions, StartEvent, StopEvent, Workflow, complete_batch,
                    step)

with MockHttpServer() as server:
    server.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={{"content": "hi"}})
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))

    @step
    async def ask(ctx, ev: StartEvent):
        {call}
        return StopEvent(result="done")

    async def main():
        result = await (await Workflow("ask", [ask]).run()).result()
        assert result.result == "done"

    asyncio.run(main())
"""


@pytest.mark.parametrize("call", [
    "await model.complete([ChatMessage.user('x')])",
    "await complete_batch(model, [[ChatMessage.user('x')], [ChatMessage.user('y')]])",
], ids=["complete", "batch"])
def test_a_step_that_awaited_a_model_leaves_nothing_alive_at_exit(call):
    done = run_child(EXIT_CHILD.format(call=call))
    assert done.stderr == ""


# Steps that are closures over a model made inside a function: only the step functions keep the model alive, so
# anything native that outlives the run with a step function inside would leave the model behind at exit.
CLOSURE_CHILD = """
import asyncio
from urllib.parse import urlsplit
from mock_http import MockHttpServer
from travik import (ChatMessage, CompletionModel, Event, OpenAiCompatConfig, StartEvent, StopEvent, Workflow,
                    step)


class Outline(Event):
    pass


def writer_steps(model):
    @step
    async def outline(ctx, ev: StartEvent):
        response = await model.complete([ChatMessage.user("outline")])
        return Outline(points=response.content)

    @step
    async def write(ctx, ev: Outline):
        response = await model.complete([ChatMessage.user(ev.points)])
        return StopEvent(result=response.content)

    return [outline, write]


async def main(url):
    host, port = urlsplit(url).hostname, urlsplit(url).port
    config = OpenAiCompatConfig(provider_name="local", base_url=url + "/v1", api_key="", default_model="m")
    models = [CompletionModel.ollama(host, port, "m"), CompletionModel.openai_compat("local", config)]
    for model in models:
        workflow = Workflow("writer", writer_steps(model))
        for _ in range(2):
            result = await (await workflow.run()).result()
            assert result.result == "hi"


with MockHttpServer() as server:
    server.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi"})
    asyncio.run(main(server.url))
"""


def test_steps_closed_over_a_model_leave_nothing_alive_at_exit():
    done = run_child(CLOSURE_CHILD)
    assert "leaked" not in done.stderr, done.stderr
    assert done.stderr == ""
