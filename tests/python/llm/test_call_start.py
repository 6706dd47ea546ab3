"""Where a `complete` call from Python takes its native steps: a lone call on the loop's thread (over HTTP its
reply read by the loop's own selector, waking no worker, also under a Python layer), calls in flight together on the
runtime's workers, and a stack with a Python layer on the loop's thread throughout."""
import asyncio
import contextlib
import gc
import json
import os
import threading
import time

import pytest

import _travik_testing as native
import openai_wire
from instant_openai import InstantOpenAiServer
from loop_turns import loop_turns_during
from travik import ChatMessage, CompletionModel, Middleware, MiddlewareStack, ProviderOptions, RetryConfig

MESSAGES = [ChatMessage.user("hello")]


class Passthrough(Middleware):
    def __init__(self):
        self.seen = []

    async def apply(self, model, messages, options=None):
        response = await model.complete(messages, options)
        self.seen.append(response.content)
        return response


def test_lone_call_answers_on_the_calling_thread():
    async def main():
        model = native.instant_model()
        return [(await model.complete(MESSAGES)).content for _ in range(3)]

    assert asyncio.run(main()) == ["caller"] * 3


def test_calls_in_flight_together_leave_the_loop_to_the_workers():
    async def main():
        model = native.instant_model()
        return [r.content for r in await asyncio.gather(*(model.complete(MESSAGES) for _ in range(16)))]

    answers = asyncio.run(main())
    assert answers[0] == "caller"
    assert set(answers[2:]) == {"worker"}


def test_a_model_dropped_while_its_call_runs_on_a_worker_is_let_go_there():
    # The call holds the model until its task ends: its last owner goes on the worker then, not later on the loop's
    # thread with the lock held, where a local engine's teardown would stall the loop.
    async def main():
        gc.collect()
        before = native.instant_model_releases()[0]
        busy = native.instant_model(delay=0.4)
        others = [busy.complete(MESSAGES) for _ in range(2)]  # in flight: the next call starts on a worker
        model = native.instant_model(delay=0.2)
        call = model.complete(MESSAGES)
        del model
        answer = (await call).content
        released = native.instant_model_releases()
        await asyncio.gather(*others)
        return answer, before, released

    answer, before, (released, holding_lock) = asyncio.run(main())
    assert answer == "worker"
    assert (released, holding_lock) == (before + 1, False)


def test_calls_made_after_results_handed_over_together_leave_the_loop_to_the_workers():
    async def main():
        model = native.instant_model()
        calls = [model.complete(MESSAGES) for _ in range(16)]
        time.sleep(0.2)  # the workers' results wait for the loop, to be handed over together
        while not all(call.done() for call in calls):
            await asyncio.sleep(0)

        async def call_again(call):
            await call
            return (await model.complete(MESSAGES)).content

        return await asyncio.gather(*(call_again(call) for call in calls))

    answers = asyncio.run(main())
    # Nothing is in flight when the first of the new calls is made, but the tasks holding the other results go on in
    # the same turn: none of the calls is alone.
    assert answers.count("worker") >= len(answers) - 2, answers


@contextlib.contextmanager
def latest_call_ended_here(call):
    assert asyncio.run(call()) == "caller"
    yield


@contextlib.contextmanager
def latest_call_on_a_loop_still_running_elsewhere(call):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    try:
        assert asyncio.run_coroutine_threadsafe(call(), loop).result(10) == "caller"
        yield
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()


@pytest.mark.parametrize("latest", [latest_call_ended_here, latest_call_on_a_loop_still_running_elsewhere])
def test_a_call_outside_a_running_loop_raises_whichever_loop_made_the_latest_call(latest):
    model = native.instant_model()

    async def call():
        return (await model.complete(MESSAGES)).content

    with latest(call), pytest.raises(RuntimeError, match="^no running event loop: this call must be awaited"):
        model.complete(MESSAGES)


@pytest.mark.parametrize("build", [
    lambda bare, layer: MiddlewareStack().layer(layer).apply(bare),
    lambda bare, layer: MiddlewareStack().layer(layer).apply(bare).with_retry(RetryConfig(initial_delay_ms=0)),
    lambda bare, layer: MiddlewareStack().with_retry(RetryConfig(initial_delay_ms=0)).layer(layer).apply(bare),
], ids=["python layer", "retry over the stack", "retry then python layer"])
def test_model_under_a_python_layer_answers_on_the_loop_thread(build):
    async def main():
        layer = Passthrough()
        model = build(native.instant_model(), layer)
        answers = [(await model.complete(MESSAGES)).content for _ in range(3)]
        return answers, layer.seen

    answers, seen = asyncio.run(main())
    assert answers == ["caller"] * 3
    assert seen == ["caller"] * 3


# --- a lone call over HTTP ------------------------------------------------------------------------------------------

CHAT = "/v1/chat/completions"


def openai_at(url):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=url))


def worker_switches():
    """Context switches so far of the runtime's worker threads."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().strip() != "travik-worker":
                    continue
            with open(f"/proc/self/task/{tid}/status") as status:
                total += sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


@pytest.mark.parametrize("build", [
    lambda bare: bare,
    lambda bare: MiddlewareStack().layer(Passthrough()).apply(bare),
], ids=["bare", "python layer"])
def test_a_lone_call_is_answered_without_waking_a_worker(build):
    calls = 200

    async def main(model):
        for _ in range(20):  # connection and lanes made
            await model.complete(MESSAGES)
        before = worker_switches()
        answers = [(await model.complete(MESSAGES)).content for _ in range(calls)]
        return answers, worker_switches() - before

    with InstantOpenAiServer() as server:
        answers, switches = asyncio.run(main(build(openai_at(server.url + "/v1"))))
    assert answers == ["ok"] * calls
    # Waiting in a worker took one switch or more per call.
    assert switches < calls // 4, f"{switches} worker context switches for {calls} calls"


async def openai_server(hang_first=False):
    """An OpenAI-style server on this loop answering "ok"; with `hang_first` it reads the first request and never
    answers it. Counts connections; `arrived` is set once a request is read, `dropped` once the client closes the
    hung connection."""
    arrived, dropped, connections = asyncio.Event(), asyncio.Event(), []
    body = json.dumps(openai_wire.chat_completion_object("ok")).encode()
    reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    requests = []

    async def handle(reader, writer):
        connections.append(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                await reader.readexactly(length)
                requests.append(head)
                arrived.set()
                if hang_first and len(requests) == 1:
                    while await reader.read(1024):
                        pass
                    dropped.set()
                    break
                writer.write(reply)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1"
    return ClosingConnections(server, connections), url, arrived, dropped, connections


class ClosingConnections:
    """`async with` over a server that closes the connections it still holds before the server itself: the client
    keeps its connection for the next request, and from Python 3.12 on the server's close waits for every one."""

    def __init__(self, server, connections):
        self.server, self.connections = server, connections

    async def __aenter__(self):
        await self.server.__aenter__()
        return self.server

    async def __aexit__(self, *exc):
        for writer in self.connections:
            writer.close()
        return await self.server.__aexit__(*exc)


async def test_a_lone_call_cancelled_while_it_waits_drops_its_connection_and_the_next_is_answered():
    server, url, arrived, dropped, _ = await openai_server(hang_first=True)
    async with server:
        model = openai_at(url)
        call = asyncio.ensure_future(model.complete(MESSAGES))
        await asyncio.wait_for(arrived.wait(), 10)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        await asyncio.wait_for(dropped.wait(), 10)
        assert (await asyncio.wait_for(model.complete(MESSAGES), 10)).content == "ok"


async def test_lone_calls_in_a_row_keep_one_connection():
    server, url, _, _, connections = await openai_server()
    async with server:
        model = openai_at(url)
        assert [(await model.complete(MESSAGES)).content for _ in range(5)] == ["ok"] * 5
        assert len(connections) == 1


async def test_an_error_reply_to_a_lone_call_raises_as_one_among_others(mock_http):
    mock_http.add_route(CHAT, status=500, body=json.dumps({"error": {"message": "nope", "type": "x", "code": None}}),
                        headers=[["Content-Type", "application/json"]])
    model = openai_at(mock_http.url + "/v1")
    with pytest.raises(Exception) as lone:
        await model.complete(MESSAGES)
    among = await asyncio.gather(*(model.complete(MESSAGES) for _ in range(4)), return_exceptions=True)
    assert {(type(e), str(e)) for e in among} == {(type(lone.value), str(lone.value))}


def test_a_loop_closed_with_a_lone_call_in_flight_leaves_the_model_usable(mock_http):
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "late"}, delay=0.3, times=1)
    mock_http.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "ok"})
    model = openai_at(mock_http.url + "/v1")

    async def start():
        call = asyncio.ensure_future(model.complete(MESSAGES))
        while not mock_http.requests_to(CHAT):
            await asyncio.sleep(0.005)
        return call

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(start())
    finally:
        loop.close()

    async def again():
        return [(await model.complete(MESSAGES)).content for _ in range(3)]

    assert asyncio.run(again()) == ["ok"] * 3


def test_lone_calls_from_loops_on_several_threads():
    with InstantOpenAiServer() as server:
        shared = openai_at(server.url + "/v1")
        out = {}

        def run(index):
            own = openai_at(server.url + "/v1")

            async def main():
                return [(await model.complete(MESSAGES)).content for model in (own, shared) * 25]
            out[index] = asyncio.run(main())

        threads = [threading.Thread(target=run, args=(index,)) for index in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert out == {index: ["ok"] * 50 for index in range(4)}


# --- a lone call answered while it starts ---------------------------------------------------------------------------

def test_a_lone_call_answered_while_it_starts_is_handed_over_done():
    async def main():
        model = native.instant_model()
        call = model.complete(MESSAGES)
        return call.done(), (await call).content

    assert asyncio.run(main()) == (True, "caller")


def test_an_error_answered_while_the_call_starts_raises_as_one_among_others():
    async def main():
        model = native.instant_model(fails=True)
        call = model.complete(MESSAGES)
        done = call.done()
        with pytest.raises(Exception) as lone:
            await call
        among = await asyncio.gather(*(model.complete(MESSAGES) for _ in range(8)), return_exceptions=True)
        return done, lone.value, among

    done, lone, among = asyncio.run(main())
    assert done
    assert "told to fail" in str(lone)
    assert {(type(e), str(e)) for e in among} == {(type(lone), str(lone))}


def test_calls_answered_at_once_still_let_the_loop_take_turns():
    calls = 320

    async def main():
        model = native.instant_model()

        async def answers():
            return [(await model.complete(MESSAGES)).content for _ in range(calls)]

        return await loop_turns_during(answers())

    answers, turns = asyncio.run(main())
    assert answers == ["caller"] * calls
    # Handed over done, a call takes no turn of the loop, but not many in a row.
    assert turns >= calls // 32, f"the loop took {turns} turns in {calls} calls"
