"""CustomProvider over an OpenAI-compatible server: the protocol route of the constructor, the openai_compat,
ollama and lm_studio factories, http_client, with_retry_config taking effect, and the refusals, all against the
shared mock over real HTTP."""
import json

import pytest

import travik
from travik import (ApiProtocol, BaseProvider, ChatMessage, CompletionModel, CustomProvider, HttpClientHandle,
                    OpenAiCompatConfig, RetryConfig)

CHAT = "/v1/chat/completions"
USER = [ChatMessage.user("hello")]
NO_WAIT = RetryConfig(max_retries=2, initial_delay_ms=0, max_delay_ms=0, jitter=False)
NO_PROTOCOL = ("CustomProvider(...) without subclassing requires a `protocol` argument (e.g. ApiProtocol.openai(cfg)); "
               "subclass CustomProvider to install a typed Python implementation instead")
CUSTOM_REFUSED = ("ApiProtocol.custom() requires subclassing CustomProvider \u2014 passing it to the constructor "
                  "directly is no longer supported")
CLIENT = ("HttpClientHandle(HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), "
          "user_agent: None })")


def config_on(server, model="local-model", key="sk-local"):
    return OpenAiCompatConfig(provider_name="acme", base_url=server.url + "/v1", api_key=key, default_model=model)


def reply(server, content="hi there", **route):
    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": content}, **route)


def fail(server, status, **route):
    server.add_route(CHAT, build="openai_wire.error", args={"status": status}, **route)


def sent(server, n=0):
    return json.loads(server.request_body(CHAT, n))


class Bare(CustomProvider):
    pass


# --- construction ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("build, exception, text", [
    (lambda c: CustomProvider("x"), ValueError, NO_PROTOCOL),
    (lambda c: CustomProvider("x", None), ValueError, NO_PROTOCOL),
    (lambda c: CustomProvider("x", ApiProtocol.custom()), ValueError, CUSTOM_REFUSED),
    (lambda c: CustomProvider(1, ApiProtocol.openai(c)), TypeError, "argument 'provider_id'"),
    (lambda c: CustomProvider("x", c), TypeError, "argument 'protocol'"),
    (lambda c: Bare("x", {"kind": "openai"}), TypeError, "argument 'protocol'"),
    (lambda c: CustomProvider.openai_compat("x", {"base_url": "u"}), TypeError, "argument 'config'"),
    (lambda c: CustomProvider.openai_compat(None, c), TypeError, "argument 'provider_id'"),
    (lambda c: CustomProvider.openai_compat(None, 1), TypeError, "argument 'provider_id'"),
    (lambda c: CustomProvider.ollama(1, 2, "p"), TypeError, "argument 'model'"),
    (lambda c: CustomProvider.lm_studio("m", 2, "p"), TypeError, "argument 'host'"),
    (lambda c: CustomProvider.ollama("m", "h", "p"), TypeError, "argument 'port'"),
    (lambda c: CustomProvider.ollama("m", None, 65536), OverflowError, "out of range"),
    # with_retry_config reads its configuration before its receiver.
    (lambda c: CustomProvider.with_retry_config(1, 2), TypeError, "argument 'config'"),
    (lambda c: CustomProvider.with_retry_config(1, RetryConfig()), TypeError,
     "'int' object is not an instance of 'CustomProvider'"),
])
def test_construction_refusals(build, exception, text):
    config = OpenAiCompatConfig(provider_name="acme", base_url="http://127.0.0.1:9/v1", api_key="",
                                default_model="m")
    with pytest.raises(exception) as raised:
        build(config)
    assert text in str(raised.value)


async def test_protocol_route_serves_chat_through_inner(mock_http):
    reply(mock_http, "from the server")
    provider = CustomProvider("x", ApiProtocol.openai(config_on(mock_http)))
    assert type(provider) is CustomProvider and isinstance(provider, BaseProvider)
    assert not isinstance(provider, CompletionModel)
    assert (provider.provider_id, provider.model_id) == ("x", "local-model")
    assert repr(provider) == 'CustomProvider(provider_id="x")'
    assert repr(provider.http_client()) == CLIENT
    assert isinstance(provider.inner, CompletionModel)
    response = await provider.inner.complete(USER)
    assert response.content == "from the server"
    body = sent(mock_http)
    assert body["model"] == "local-model" and body["messages"] == [{"role": "user", "content": "hello"}]
    headers = dict((k.lower(), v) for k, v in mock_http.request_headers(CHAT))
    assert headers["authorization"] == "Bearer sk-local"


async def test_protocol_route_streams(mock_http):
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["Hel", "lo"]})
    provider = CustomProvider("x", ApiProtocol.openai(config_on(mock_http)))
    pieces = []
    async for chunk in provider.inner.stream(USER):
        pieces.append(chunk.get("content") or chunk.get("delta") or "")
    assert "".join(p for p in pieces if isinstance(p, str)) == "Hello"


async def test_openai_compat_serves_chat(mock_http):
    reply(mock_http)
    provider = CustomProvider.openai_compat("compat", config_on(mock_http, model="first"))
    assert type(provider) is CustomProvider
    assert (provider.provider_id, provider.model_id) == ("compat", "first")
    assert isinstance(provider.http_client(), HttpClientHandle)
    await provider.inner.complete(USER)
    assert sent(mock_http)["model"] == "first"


def test_factories_called_through_a_subclass_make_plain_providers():
    provider = Bare.openai_compat("c", OpenAiCompatConfig(provider_name="p", base_url="u", api_key="",
                                                           default_model="m"))
    assert type(provider) is CustomProvider
    local = Bare.ollama("llama3.1")
    assert type(local) is CustomProvider and isinstance(local.http_client(), HttpClientHandle)


def test_subclass_accepts_either_protocol_and_has_no_shared_client(mock_http):
    for protocol in (None, ApiProtocol.custom(), ApiProtocol.openai(config_on(mock_http))):
        provider = Bare("sub") if protocol is None else Bare("sub", protocol)
        assert provider.provider_id == "sub" and provider.http_client() is None
    assert mock_http.requests() == []


def test_new_alone_has_no_http_client():
    provider = CustomProvider.__new__(CustomProvider, "x")
    assert provider.http_client() is None and provider.provider_id == "x"


async def test_init_again_switches_configuration_and_keeps_earlier_holders(mock_http):
    reply(mock_http)
    provider = CustomProvider("x", ApiProtocol.openai(config_on(mock_http, model="old")))
    old_inner = provider.inner
    copy = provider.with_retry_config(NO_WAIT)
    provider.__init__("y", ApiProtocol.openai(config_on(mock_http, model="new")))
    assert (provider.provider_id, provider.model_id) == ("y", "new")
    await provider.inner.complete(USER)
    await old_inner.complete(USER)
    await copy.inner.complete(USER)
    assert [sent(mock_http, n)["model"] for n in range(3)] == ["new", "old", "old"]
    assert copy.provider_id == "x"


# --- with_retry_config takes effect ---------------------------------------------------------------------------------

async def test_with_retry_config_retries_the_calls_of_the_copy(mock_http):
    fail(mock_http, 500, times=2)
    reply(mock_http, "third time")
    provider = CustomProvider.openai_compat("x", config_on(mock_http))
    retrying = provider.with_retry_config(NO_WAIT)
    assert type(retrying) is CustomProvider and retrying.provider_id == "x"
    assert isinstance(retrying.http_client(), HttpClientHandle)
    assert (await retrying.inner.complete(USER)).content == "third time"
    assert len(mock_http.requests_to(CHAT)) == 3


async def test_the_source_of_with_retry_config_does_not_retry(mock_http):
    fail(mock_http, 500)
    provider = CustomProvider.openai_compat("x", config_on(mock_http))
    provider.with_retry_config(NO_WAIT)
    with pytest.raises(Exception):
        await provider.inner.complete(USER)
    assert len(mock_http.requests_to(CHAT)) == 1


@pytest.mark.parametrize("status, attempts", [(429, 3), (400, 1)])
async def test_with_retry_config_retries_only_transient_failures(mock_http, status, attempts):
    fail(mock_http, status)
    provider = CustomProvider.openai_compat("x", config_on(mock_http)).with_retry_config(NO_WAIT)
    with pytest.raises(Exception):
        await provider.inner.complete(USER)
    assert len(mock_http.requests_to(CHAT)) == attempts

