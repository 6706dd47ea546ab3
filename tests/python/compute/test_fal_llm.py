"""FalProvider's construction, chat, stream and embedding methods against the loopback mock (fal_wire.py)."""
import asyncio
import json
import logging

import pytest

import travik
import fal_wire
import openai_wire

KEY = "fal-canary-key:Zq81"
CHAT = "/d/openrouter/router/openai/v1/chat/completions"


@pytest.fixture
def fal_env(mock_http, monkeypatch):
    monkeypatch.setenv("FAL_KEY", KEY)
    monkeypatch.setenv("TRAVIK_FAL_DIRECT_URL", mock_http.url + "/d")
    monkeypatch.setenv("TRAVIK_FAL_POLL_MS", "1")
    return mock_http


def provider(mock_http, **options):
    return travik.FalProvider(options=travik.FalOptions(base_url=mock_http.url + "/q", **options))


def run(make):
    """Awaits make() inside a running loop (the methods need one when they are called)."""
    async def main():
        return await make()
    return asyncio.run(main())


def user(text):
    return travik.ChatMessage.user(text)


def test_construction_and_key(monkeypatch):
    monkeypatch.delenv("FAL_KEY", raising=False)
    for options in (None, travik.FalOptions(api_key="")):
        with pytest.raises(travik.AuthError) as raised:
            travik.FalProvider(options=options)
        assert str(raised.value).endswith(
            "no API key for fal: set the FAL_KEY environment variable or pass api_key in options")
    monkeypatch.setenv("FAL_KEY", "")
    with pytest.raises(travik.AuthError):
        travik.FalProvider()
    monkeypatch.setenv("FAL_KEY", "k")
    fal = travik.FalProvider(options=travik.FalOptions(api_key=""))
    assert fal.model_id == "anthropic/claude-sonnet-4.5"
    assert repr(fal) == "FalProvider(model_id='anthropic/claude-sonnet-4.5')"
    with pytest.raises(TypeError):
        travik.FalProvider(travik.FalOptions())
    with pytest.raises(TypeError, match="argument 'options'"):
        travik.FalProvider(options=travik.ProviderOptions())
    with pytest.raises(TypeError):
        travik.FalEmbeddingModel()


def test_embedding_model_and_copies(monkeypatch):
    monkeypatch.setenv("FAL_KEY", "k")
    fal = travik.FalProvider()
    model = fal.embedding_model()
    assert (model.model_id, model.dimensions) == ("openai/text-embedding-3-small", 1536)
    assert repr(model) == "FalEmbeddingModel(model_id='openai/text-embedding-3-small', dimensions=1536)"
    assert fal.embedding_model(dimensions=512).dimensions == 512
    assert fal.embedding_model(None, None).model_id == "openai/text-embedding-3-small"
    with pytest.raises(OverflowError):
        fal.embedding_model(dimensions=-1)
    retried = fal.with_retry_config(travik.RetryConfig(max_retries=2))
    assert retried is not fal and isinstance(retried, travik.FalProvider)
    assert fal.http_client() is not fal.http_client()


def test_complete_names_the_requested_model(fal_env):
    fal_env.add_route(CHAT, **openai_wire.chat_completion("Hi", model="served"))
    fal = provider(fal_env)
    options = travik.CompletionOptions(model="asked/model", temperature=0.5)
    response = run(lambda: fal.complete([user("hello")], options))
    assert response.content == "Hi"
    assert response.model == "asked/model"
    body = json.loads(fal_env.request_body(CHAT))
    assert body == {"messages": [{"content": "hello", "role": "user"}], "model": "asked/model", "temperature": 0.5}
    assert ("Authorization", f"Key {KEY}") in [(n.title(), v) for n, v in fal_env.request_headers(CHAT)]
    with pytest.raises(TypeError, match="argument 'messages'"):
        fal.complete("hello")


def test_queued_prompt_completion(fal_env):
    fal_env.add_route("", **fal_wire.queue(prefix="/q", states=["IN_QUEUE", "COMPLETED"],
                                           output=fal_wire.prompt_output("Paris")))
    fal = provider(fal_env, endpoint=travik.FalLlmEndpointKind.AnyLlm)
    response = run(lambda: fal.complete([travik.ChatMessage.system("Be brief"), user("Capital?")]))
    assert (response.content, response.finish_reason) == ("Paris", "stop")
    assert json.loads(fal_env.request_body("/q/fal-ai/any-llm")) == {
        "model": "anthropic/claude-sonnet-4.5", "prompt": "User: Capital?", "system_prompt": "Be brief"}


def test_stream_calls_back_per_chunk(fal_env):
    fal_env.add_route("/d/fal-ai/any-llm/stream",
                      **fal_wire.prompt_stream(["Pa", "Paris é"], line_end="\r\n", cuts=["é"]))
    fal = provider(fal_env, endpoint=travik.FalLlmEndpointKind.AnyLlm)
    chunks = []
    assert run(lambda: fal.stream([user("x")], chunks.append)) is None
    assert chunks == [{"delta": "Pa", "finish_reason": None, "tool_calls": []},
                      {"delta": "ris é", "finish_reason": None, "tool_calls": []},
                      {"delta": None, "finish_reason": "stop", "tool_calls": []}]
    assert [list(chunk) for chunk in chunks] == [["delta", "finish_reason", "tool_calls"]] * 3


def test_stream_failures(fal_env):
    fal = provider(fal_env, endpoint=travik.FalLlmEndpointKind.AnyLlm)
    fal_env.add_route("/d/fal-ai/any-llm/stream", **fal_wire.prompt_stream(["a"], final=False, error="boom"))
    seen = []
    with pytest.raises(RuntimeError, match="^request failed: fal: boom$"):
        run(lambda: fal.stream([user("x")], seen.append))
    assert [c["delta"] for c in seen] == ["a"]
    with pytest.raises(TypeError):  # None as callback: called with the first chunk
        run(lambda: fal.stream([user("x")], None))
    responses = provider(fal_env, endpoint=travik.FalLlmEndpointKind.OpenAiResponses)
    with pytest.raises(RuntimeError, match="unsupported: fal: streaming is not available on the OpenAiResponses"):
        run(lambda: responses.stream([user("x")], seen.append))

    class Boom(Exception):
        pass

    async def coroutine_callback(chunk):
        raise Boom("awaited")

    fal_env.reset()
    fal_env.add_route("/d/fal-ai/any-llm/stream", **fal_wire.prompt_stream(["b"]))
    with pytest.raises(Boom, match="^awaited$"):  # as a plain callback's exception ends the stream
        run(lambda: fal.stream([user("x")], coroutine_callback))


def text_chunk(delta, finish_reason=None):
    return {"delta": delta, "finish_reason": finish_reason, "tool_calls": []}


PIECES = [f"{i} é \U0001F600" if i % 3 == 0 else f"{i}," for i in range(300)]
CUMULATIVE = ["".join(PIECES[:i + 1]) for i in range(len(PIECES))]


def test_streams_at_once_each_see_their_chunks_in_order(fal_env):
    """Whole bodies at hand, so chunks reach the callbacks in bursts; chat and prompt streams run together, so a
    chunk handed to another stream's callback, skipped, repeated or reordered shows."""
    fal_env.add_route(CHAT, **openai_wire.chat_stream(PIECES))
    fal_env.add_route("/d/fal-ai/any-llm/stream", **fal_wire.prompt_stream(CUMULATIVE))
    chat = provider(fal_env)
    prompt = provider(fal_env, endpoint=travik.FalLlmEndpointKind.AnyLlm)
    chat_expected = [text_chunk(""), *map(text_chunk, PIECES), text_chunk(None, "stop"), text_chunk(None, "stop")]
    prompt_expected = [*map(text_chunk, PIECES), text_chunk(None, "stop")]

    async def main():
        seen = [[] for _ in range(16)]
        models = [chat, prompt] * 8
        await asyncio.gather(*(model.stream([user("x")], out.append) for model, out in zip(models, seen)))
        return seen

    for index, chunks in enumerate(run(main)):
        assert chunks == (chat_expected if index % 2 == 0 else prompt_expected), index


def test_stream_stops_at_the_callbacks_exception(fal_env):
    """The exception is raised as it is, and no chunk at hand after it reaches the callback."""
    fal_env.add_route(CHAT, **openai_wire.chat_stream(PIECES))
    failure = KeyError("stop here")
    seen = []

    def on_chunk(chunk):
        seen.append(chunk["delta"])
        if len(seen) == 6:
            raise failure

    with pytest.raises(KeyError) as raised:
        run(lambda: provider(fal_env).stream([user("x")], on_chunk))
    assert raised.value is failure
    assert seen == ["", *PIECES[:5]]


def test_stream_tool_call_chunks(fal_env):
    """Arguments become plain values (a session-reference marker stays a dict); arguments nested too deep for the
    chunk's dict raise the conversion's own ValueError, after the chunks before it."""
    def nested(depth):
        value = 1
        for _ in range(depth):
            value = [value]
        return value

    marker = {"__travik_session_ref__": "ref-1"}
    fal_env.add_route(CHAT, times=1, **openai_wire.chat_stream(
        ["a"], tool_calls=[{"name": "f", "arguments": {"m": marker, "x": nested(124)}, "id": "call_1"}]))
    seen = []
    assert run(lambda: provider(fal_env).stream([user("x")], seen.append)) is None
    call = {"arguments": {"m": marker, "x": nested(124)}, "id": "call_1", "name": "f"}
    assert seen == [text_chunk(""), text_chunk("a"), text_chunk(None), text_chunk(None),
                    {"delta": None, "finish_reason": "tool_calls", "tool_calls": [call]},
                    text_chunk(None, "tool_calls")]
    assert [list(item) for item in seen[4]["tool_calls"]] == [["arguments", "id", "name"]]

    fal_env.add_route(CHAT, **openai_wire.chat_stream(["a"], tool_calls=[{"name": "f", "arguments": {"x": nested(125)}}]))
    seen.clear()
    with pytest.raises(ValueError, match="^cannot convert JSON to Python: containers nested deeper than 128 levels$"):
        run(lambda: provider(fal_env).stream([user("x")], seen.append))
    assert seen == [text_chunk(""), text_chunk("a"), text_chunk(None), text_chunk(None)]


def test_stream_async_callback_is_awaited_for_every_chunk_in_order(fal_env):
    fal_env.add_route(CHAT, **openai_wire.chat_stream(PIECES[:50]))
    calls, running = [], []

    async def on_chunk(chunk):
        running.append(1)
        assert len(running) == 1, "a chunk was handed on before the previous callback finished"
        await asyncio.sleep(0)
        calls.append(chunk["delta"])
        running.pop()

    assert run(lambda: provider(fal_env).stream([user("x")], on_chunk)) is None
    assert calls == ["", *PIECES[:50], None, None]


def test_cancelled_stream_calls_back_no_more(fal_env):
    route = openai_wire.chat_stream(PIECES[:40], every=100)
    for piece in route["chunks"]:
        piece["delay"] = 0.01
    fal_env.add_route(CHAT, **route)
    fal = provider(fal_env)
    seen = []

    async def main():
        task = asyncio.ensure_future(fal.stream([user("x")], seen.append))
        while len(seen) < 4:
            await asyncio.sleep(0.002)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.05)  # a chunk handed over as the cancel came may still reach the callback
        count = len(seen)
        await asyncio.sleep(0.3)
        return count

    count = run(main)
    assert len(seen) == count < 40
    assert [chunk["delta"] for chunk in seen] == ["", *PIECES[:count - 1]]


def test_embed(fal_env):
    fal_env.add_route("", **fal_wire.queue(prefix="/q", states=["COMPLETED"],
                                           output=fal_wire.embeddings_output([[0.5, 1.0], [2, 3]])))
    model = provider(fal_env).embedding_model(dimensions=2)
    response = run(lambda: model.embed(["a", "b"]))
    assert response.embeddings == [[0.5, 1.0], [2.0, 3.0]]
    assert json.loads(fal_env.request_body("/q/openrouter/router/openai/v1/embeddings")) == {
        "dimensions": 2, "input": ["a", "b"], "model": "openai/text-embedding-3-small"}
    with pytest.raises(RuntimeError, match="embedding 0 has 2 dimensions, but the model declares 1536"):
        run(lambda: provider(fal_env).embedding_model().embed(["a"]))
    with pytest.raises(TypeError, match="argument 'texts'"):
        model.embed("a")


def test_key_in_no_log_repr_or_error(fal_env):
    """A canary key with TRAVIK_LOG=trace (read at import, so in a child interpreter): the key is in no log line,
    repr or error text, also when the service quotes it back."""
    import os
    import subprocess
    import sys
    import textwrap
    fal_env.add_route(CHAT, **openai_wire.error(500, f"bad key {KEY}"))
    fal_env.add_route("", **fal_wire.queue(prefix="/q", states=["IN_QUEUE", "COMPLETED"], error=f"job {KEY}"))
    queue_url = fal_env.url + "/q"
    script = textwrap.dedent(f"""
        import asyncio, travik
        direct = travik.FalProvider(options=travik.FalOptions(base_url={queue_url!r}))
        queued = travik.FalProvider(options=travik.FalOptions(base_url={queue_url!r},
                                                              endpoint=travik.FalLlmEndpointKind.AnyLlm))
        texts = [repr(direct), repr(direct.embedding_model()), repr(direct.http_client())]
        async def main():
            for fal in (direct, queued):
                try:
                    await fal.complete([travik.ChatMessage.user("x")])
                except Exception as error:
                    texts.append(repr(error))
        asyncio.run(main())
        print("\\n".join(texts))
    """)
    env = dict(os.environ, TRAVIK_LOG="trace", NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "fal poll" in done.stdout + done.stderr  # the trace reached the log
    assert "[REDACTED]" in done.stdout
    assert KEY not in done.stdout
    assert KEY not in done.stderr
