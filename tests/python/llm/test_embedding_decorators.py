"""The embedding side of the decorators and custom providers: RetryEmbeddingModel over a real embedding model
against the shared mock (429 with Retry-After, 500s, a final 400), and the host-dispatch adapter's `embed` driven
as a native caller drives it, through a CustomProvider subclass and through a plain host object."""
import json

import pytest

import _travik_testing as hooks
import openai_wire as ow
from travik import (CustomProvider, EmbeddingModel, ProviderError, ProviderOptions, RetryConfig,
                    RetryEmbeddingModel, UnsupportedError)

EMBED = "/v1/embeddings"
NO_WAIT = RetryConfig(max_retries=2, initial_delay_ms=0, max_delay_ms=0, jitter=False)


def source_on(server, dimensions=2):
    return EmbeddingModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1"),
                                 dimensions=dimensions)


def fail(server, status, times=None, **args):
    route = {} if times is None else {"times": times}
    server.add_route(EMBED, build="openai_wire.error", args={"status": status, **args}, **route)


def answer(server, vectors=((0.5, 0.25),)):
    server.add_route(EMBED, **ow.embeddings([list(v) for v in vectors]))


def hits(server):
    return len(server.requests_to(EMBED))


# --- RetryEmbeddingModel --------------------------------------------------------------------------------------------

async def test_retry_rides_out_a_rate_limit_and_a_server_error(mock_http):
    fail(mock_http, 429, times=1, retry_after="0")
    fail(mock_http, 500, times=1)
    answer(mock_http)
    model = RetryEmbeddingModel(source_on(mock_http), NO_WAIT)
    response = await model.embed(("a",))
    assert response.embeddings == [[0.5, 0.25]] and hits(mock_http) == 3


@pytest.mark.parametrize("status, retries, attempts, exception, start", [
    (429, 2, 3, RuntimeError, "LLM error: "),  # always rate limited: max_retries + 1 calls
    (500, 0, 1, RuntimeError, "LLM error: "),  # max_retries 0: one attempt
    (400, 2, 1, RuntimeError, "LLM error: "),  # a client error other than 429: final at once
    (401, 2, 1, ValueError, "authentication failed: "),
])
async def test_retry_attempts_by_failure(mock_http, status, retries, attempts, exception, start):
    fail(mock_http, status)
    config = RetryConfig(max_retries=retries, initial_delay_ms=0, max_delay_ms=0, jitter=False)
    with pytest.raises(exception) as raised:
        await RetryEmbeddingModel(source_on(mock_http), config).embed(["a"])
    assert str(raised.value).startswith(start) and hits(mock_http) == attempts


async def test_an_empty_list_reaches_the_wrapped_model(mock_http):
    answer(mock_http, vectors=())
    response = await RetryEmbeddingModel(source_on(mock_http)).embed([])
    assert response.embeddings == [] and json.loads(mock_http.request_body(EMBED))["input"] == []


async def test_config_is_copied_at_construction(mock_http):
    fail(mock_http, 500)
    config = RetryConfig(max_retries=0, initial_delay_ms=0, jitter=False)
    model = RetryEmbeddingModel(source_on(mock_http), config)
    config.max_retries = 5
    with pytest.raises(RuntimeError):
        await model.embed(["a"])
    assert hits(mock_http) == 1


def test_surface_and_refusals():
    source = EmbeddingModel.openai(options=ProviderOptions(api_key="k"), dimensions=8)
    model = RetryEmbeddingModel(source)
    assert (model.model_id, model.dimensions) == ("text-embedding-3-small", 8)
    assert repr(model) == "RetryEmbeddingModel(model_id='text-embedding-3-small', dimensions=8)"
    with pytest.raises(TypeError):
        model.embed("a single string")
    with pytest.raises(TypeError, match="argument 'model'"):
        RetryEmbeddingModel(model)
    with pytest.raises(TypeError, match="argument 'config'"):
        RetryEmbeddingModel(source, {"max_retries": 1})

    class Mine(EmbeddingModel):
        async def embed(self, texts):
            return None

    with pytest.raises(ValueError, match="^RetryEmbeddingModel: source EmbeddingModel has no inner provider$"):
        RetryEmbeddingModel(Mine())


# --- embed through a custom provider host ---------------------------------------------------------------------------

class Embedder(CustomProvider):
    async def embed(self, texts):
        self.received.append(texts)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def embedder(answer):
    host = Embedder("emb")
    host.answer, host.received = answer, []
    return host


class PlainHost:
    def __init__(self):
        self.received = []

    async def embed(self, texts):
        self.received.append(texts)
        return {"embeddings": [[1, 2.5] for _ in texts], "model": "plain", "metadata": {}}


async def test_a_subclass_serves_embed_to_native_callers():
    host = embedder({"embeddings": [[1, 2.5], [3, 4]], "model": "m", "metadata": {}, "extra": 1})
    result = json.loads(await hooks.custom_embed(host, ["a", "b"]))
    assert host.received == [["a", "b"]]
    assert result["embeddings"] == [[1.0, 2.5], [3.0, 4.0]] and result["model"] == "m" and result["metadata"] == {}
    assert result.get("usage") is None and result.get("cost") is None
    plain = PlainHost()
    assert json.loads(await hooks.custom_embed(plain, []))["model"] == "plain" and plain.received == [[]]


@pytest.mark.parametrize("answer, exception, text", [
    ({"embeddings": [[1]], "model": "m"}, ProviderError,
     "failed to decode result of `embed`: ValueError: result did not match expected schema: missing field "
     "`metadata`"),
    (None, ProviderError, "failed to decode result of `embed`: ValueError: result did not match expected schema: "
                          "invalid type: null, expected struct EmbeddingResponse"),
    (KeyError("gone"), ProviderError, "host method `embed` raised: KeyError: 'gone'"),
    ([[[1]], "m"], ProviderError, "struct EmbeddingResponse with 6 elements"),
])
async def test_embed_failures(answer, exception, text):
    with pytest.raises(exception) as raised:
        await hooks.custom_embed(embedder(answer), ["a"])
    assert text in str(raised.value)


async def test_a_host_without_embed_is_unsupported():
    class ChatOnly(CustomProvider):
        async def complete(self, request):
            return {"model": "m"}

    with pytest.raises(UnsupportedError, match="^CustomProvider::embed not implemented on Python class$"):
        await hooks.custom_embed(ChatOnly("c"), ["a"])
