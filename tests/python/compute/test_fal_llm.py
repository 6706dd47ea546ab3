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

    async def coroutine_callback(chunk):
        raise AssertionError("never awaited")

    fal_env.reset()
    fal_env.add_route("/d/fal-ai/any-llm/stream", **fal_wire.prompt_stream(["b"]))
    with pytest.warns(RuntimeWarning):
        assert run(lambda: fal.stream([user("x")], coroutine_callback)) is None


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
