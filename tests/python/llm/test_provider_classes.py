"""The standalone remote provider classes from Python: construction, reprs and identity, complete and stream per
class over real HTTP against the shared mock (OpenAI, Anthropic and Gemini wires), the status -> exception
mapping, retry configurations that govern the calls, HTTP-client handles, OpenAiCompatConfig and AuthMethod,
and the CompletionModel factories of the same providers."""
import asyncio
import gc
import inspect
import json

import pytest

import anthropic_wire as aw
import gemini_wire as gw
from hanging_server import hanging_server
import openai_wire as ow
import travik
from travik import (ApiProtocol, AuthError, AuthMethod, AzureOpenAiProvider, AzureOptions, BedrockOptions,
                    BedrockProvider, ChatMessage, CompletionModel, CompletionOptions, CompletionResponse,
                    CompletionStream, GroqProvider, OpenAiCompatConfig, OpenAiCompatProvider, OpenAiProvider,
                    ProviderError, ProviderOptions, RateLimitError, RetryConfig)

USER = [ChatMessage.user("hello")]
KEY = "sk-canary-5e1d0c7a"
CHAT = "/v1/chat/completions"

# class name, key variable, default model_id, lower-case service id
OPTION_CLASSES = [
    ("AnthropicProvider", "ANTHROPIC_API_KEY", "claude-sonnet-4-5-20250929", "anthropic"),
    ("GeminiProvider", "GEMINI_API_KEY", "gemini-2.5-flash", "gemini"),
    ("CohereProvider", "COHERE_API_KEY", "command-a-08-2025", "cohere"),
    ("DeepSeekProvider", "DEEPSEEK_API_KEY", "deepseek-chat", "deepseek"),
    ("FireworksProvider", "FIREWORKS_API_KEY", "accounts/fireworks/models/llama-v3p3-70b-instruct", "fireworks"),
    ("GroqProvider", "GROQ_API_KEY", "llama-3.3-70b-versatile", "groq"),
    ("MistralProvider", "MISTRAL_API_KEY", "mistral-large-latest", "mistral"),
    ("OpenRouterProvider", "OPENROUTER_API_KEY", "openai/gpt-4.1", "openrouter"),
    ("PerplexityProvider", "PERPLEXITY_API_KEY", "sonar-pro", "perplexity"),
    ("TogetherProvider", "TOGETHER_API_KEY", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "together"),
    ("XaiProvider", "XAI_API_KEY", "grok-3", "xai"),
]

FAMILY = ["OpenAiProvider", "OpenAiEmbeddingModel", "AnthropicProvider", "GeminiProvider", "AzureOpenAiProvider",
          "OpenRouterProvider", "GroqProvider", "TogetherProvider", "MistralProvider", "DeepSeekProvider",
          "FireworksProvider", "PerplexityProvider", "XaiProvider", "CohereProvider", "BedrockProvider", "AuthMethod",
          "OpenAiCompatConfig", "OpenAiCompatProvider", "OpenAiCompatEmbeddingModel"]

FAST_RETRY = dict(max_retries=2, initial_delay_ms=1, max_delay_ms=2, honor_retry_after=False, jitter=False)


def compat_config(server=None, **overrides):
    fields = dict(provider_name="gw", base_url=(server.url + "/v1") if server else "u", api_key="",
                  default_model="m")
    fields.update(overrides)
    return OpenAiCompatConfig(**fields)


# --- construction, identity and reprs -------------------------------------------------------------------------------

def test_the_family_is_registered_in_order_final_and_builtin():
    names = [name for name in travik.__all__ if name in FAMILY]
    assert names == FAMILY
    for name in FAMILY:
        cls = getattr(travik, name)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("name, variable, default_model, service", OPTION_CLASSES)
def test_option_classes_take_their_key_and_report_their_default_model(monkeypatch, name, variable, default_model,
                                                                       service):
    cls = getattr(travik, name)
    monkeypatch.setenv(variable, KEY)
    for provider in (cls(), cls(options=None), cls(options=ProviderOptions(api_key=""))):
        assert provider.model_id == default_model
        assert repr(provider) == f"{name}(model_id='{default_model}')"
        assert KEY not in repr(provider)
    named = cls(options=ProviderOptions(api_key="k", model="it's-m"))
    assert named.model_id == "it's-m" and repr(named) == f"{name}(model_id='it's-m')"

    monkeypatch.setenv(variable, "")
    for options in (None, ProviderOptions(api_key="")):
        with pytest.raises(AuthError) as raised:
            cls(options=options)
        assert str(raised.value) == (f"no API key for {service}: set the {variable} environment variable or pass "
                                     "api_key in options")
    with pytest.raises(TypeError):
        cls(ProviderOptions(api_key="k"))
    with pytest.raises(TypeError):
        cls(option=ProviderOptions(api_key="k"))


def test_required_options_of_azure_and_bedrock():
    with pytest.raises(TypeError, match="options"):
        BedrockProvider()
    with pytest.raises(TypeError) as raised:
        BedrockProvider(options=None)
    assert str(raised.value) == "argument 'options': 'None' is not an instance of 'BedrockOptions'"
    with pytest.raises(TypeError) as raised:
        BedrockProvider(options=ProviderOptions(api_key="k"))
    assert str(raised.value) == "argument 'options': 'ProviderOptions' object is not an instance of 'BedrockOptions'"
    azure = AzureOpenAiProvider(options=AzureOptions("res", "dep", api_key="k", model="other"))
    assert azure.model_id == "dep" and repr(azure) == "AzureOpenAiProvider(model_id='dep')"
    bedrock = BedrockProvider(options=BedrockOptions("us-east-1", api_key="k"))
    assert bedrock.model_id == "anthropic.claude-sonnet-4-5-20250929-v1:0"
    assert str(inspect.signature(GroqProvider)) == "(*, options=None)"
    assert str(inspect.signature(BedrockProvider)) == "(*, options)"


def test_options_are_copied_and_the_openai_provider_has_no_model_id():
    options = ProviderOptions(api_key="k", model="a")
    together = travik.TogetherProvider(options=options)
    options.model = "b"
    assert together.model_id == "a"
    assert together.embedding_model().model_id == "a"  # the kept copy, not the changed object
    openai = OpenAiProvider(options=ProviderOptions(api_key="k"))
    assert not hasattr(openai, "model_id")
    assert repr(openai).startswith("<OpenAiProvider object at ")


def test_receiver_checks_name_both_classes():
    anthropic = travik.AnthropicProvider(options=ProviderOptions(api_key="k"))
    with pytest.raises(TypeError) as raised:
        GroqProvider.__repr__(anthropic)
    assert str(raised.value) == "'AnthropicProvider' object is not an instance of 'GroqProvider'"
    assert travik.AnthropicProvider.model_id.__doc__ == "Get the model ID."


# --- complete and stream per class ----------------------------------------------------------------------------------

def openai_format(server, cls_name):
    options = ProviderOptions(api_key=KEY, base_url=server.url + "/v1")
    if cls_name == "OpenAiCompatProvider":
        return OpenAiCompatProvider(config=compat_config(server, api_key=KEY)), CHAT
    if cls_name == "AzureOpenAiProvider":
        return (AzureOpenAiProvider(options=AzureOptions("res", "dep", api_key=KEY, base_url=server.url)),
                "/openai/deployments/dep/chat/completions")
    if cls_name == "BedrockProvider":
        return BedrockProvider(options=BedrockOptions("us-east-1", api_key=KEY, base_url=server.url + "/v1")), CHAT
    return getattr(travik, cls_name)(options=options), CHAT


OPENAI_FORMAT = ["OpenAiCompatProvider", "AzureOpenAiProvider", "BedrockProvider"] + [
    name for name, *_ in OPTION_CLASSES if name not in ("AnthropicProvider", "GeminiProvider")]


def dialect_provider(server, dialect):
    """A provider of each wire dialect on the mock, with the route paths of its two calls."""
    if dialect == "anthropic":
        return (travik.AnthropicProvider(options=ProviderOptions(api_key=KEY, base_url=server.url + "/v1")),
                "/v1/messages", "/v1/messages")
    if dialect == "gemini":
        return (travik.GeminiProvider(options=ProviderOptions(api_key=KEY, base_url=server.url + "/v1beta")),
                gw.generate_path(), gw.stream_path())
    provider, path = openai_format(server, dialect)
    return provider, path, path


def answer(server, dialect, path, text="hi there"):
    if dialect == "anthropic":
        server.add_route(path, **aw.message([aw.text(text)]))
    elif dialect == "gemini":
        server.add_route(path, **gw.generate_content(text))
    else:
        server.add_route(path, **ow.chat_completion(text))


def stream_answer(server, dialect, path, pieces=("Hel", "lo é")):
    if dialect == "anthropic":
        server.add_route(path, **aw.message_stream(aw.stream_events(list(pieces)), cuts=["é"]))
    elif dialect == "gemini":
        server.add_route(path, **gw.stream(list(pieces), cuts=["é"]))
    else:
        server.add_route(path, **ow.chat_stream(list(pieces), cuts=["é"]))


DIALECTS = ["anthropic", "gemini"] + OPENAI_FORMAT


@pytest.mark.parametrize("dialect", DIALECTS)
async def test_complete_reaches_the_service_of_each_class(mock_http, dialect):
    provider, path, _ = dialect_provider(mock_http, dialect)
    if dialect == "gemini":
        path = gw.generate_path("override-model")  # Gemini names the model in the path
    answer(mock_http, dialect, path)
    options = CompletionOptions(temperature=0.5, model="override-model")
    response = await provider.complete((ChatMessage.user("hello"),), options)
    assert isinstance(response, CompletionResponse) and response.content == "hi there"
    body = json.loads(mock_http.request_body(path, 0))
    assert "override-model" in json.dumps(body) or dialect in ("gemini", "AzureOpenAiProvider")
    assert "hello" in json.dumps(body)


@pytest.mark.parametrize("dialect", DIALECTS)
async def test_stream_yields_dicts_and_sends_nothing_until_iterated(mock_http, dialect):
    provider, _, path = dialect_provider(mock_http, dialect)
    stream_answer(mock_http, dialect, path)
    stream = provider.stream(USER)
    assert isinstance(stream, CompletionStream)
    assert mock_http.requests_to(path) == []
    chunks = [chunk async for chunk in stream]
    assert "".join(chunk.get("delta", "") for chunk in chunks) == "Hello é"
    assert all({"tool_calls", "citations", "artifacts"} <= chunk.keys() for chunk in chunks)
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await stream.__anext__()


async def test_argument_errors_are_raised_at_the_call(mock_http):
    provider, path, _ = dialect_provider(mock_http, "anthropic")
    with pytest.raises(TypeError, match="messages"):
        provider.complete("hello")
    with pytest.raises(TypeError, match="messages"):
        provider.stream([ChatMessage.user("a"), {"role": "user"}])
    with pytest.raises(TypeError, match="options"):
        provider.complete(USER, options={"temperature": 1})
    assert mock_http.requests_to(path) == []


def test_complete_without_a_loop_raises_and_sends_nothing(mock_http):
    provider, path, _ = dialect_provider(mock_http, "gemini")
    with pytest.raises(RuntimeError):
        provider.complete(USER)
    assert mock_http.requests_to(path) == []


# --- status -> exception per surface --------------------------------------------------------------------------------

def fail_with(server, dialect, path, status, retry_after=None, **route):
    if dialect == "anthropic":
        server.add_route(path, **aw.error(status, retry_after=retry_after, **route))
    elif dialect == "gemini":
        server.add_route(path, **gw.error(status, retry_after=retry_after, **route))
    else:
        headers = [["Retry-After", retry_after]] if retry_after else None
        server.add_route(path, **ow.error(status, headers=headers, **route))


@pytest.mark.parametrize("dialect", ["anthropic", "gemini", "GroqProvider", "OpenAiCompatProvider"])
@pytest.mark.parametrize("status, exception, text", [
    (401, AuthError, "authentication failed"),
    (429, RateLimitError, "rate limited: retry after 2000ms"),
    (500, ProviderError, None),
])
async def test_failures_map_to_the_module_exceptions_on_complete_and_stream(mock_http, dialect, status, exception,
                                                                           text):
    provider, complete_path, stream_path = dialect_provider(mock_http, dialect)
    for path in {complete_path, stream_path}:
        fail_with(mock_http, dialect, path, status, retry_after="2")
    with pytest.raises(exception) as raised:
        await provider.complete(USER)
    stream = provider.stream(USER)
    with pytest.raises(exception) as raised_on_stream:
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    for error in (raised.value, raised_on_stream.value):
        assert type(error) is exception
        if text:
            assert str(error) == text
        if exception is ProviderError:
            assert error.status == 500
        assert KEY not in str(error)


async def test_gemini_treats_403_as_authentication(mock_http):
    provider, path, _ = dialect_provider(mock_http, "gemini")
    fail_with(mock_http, "gemini", path, 403)
    with pytest.raises(AuthError):
        await provider.complete(USER)


# --- retry configuration and HTTP client ----------------------------------------------------------------------------

@pytest.mark.parametrize("dialect", ["anthropic", "gemini", "GroqProvider", "BedrockProvider", "OpenAiCompatProvider",
                                     "AzureOpenAiProvider"])
async def test_a_retry_configuration_governs_the_calls_of_the_new_object(mock_http, dialect):
    provider, complete_path, stream_path = dialect_provider(mock_http, dialect)
    retried = provider.with_retry_config(RetryConfig(**FAST_RETRY))
    assert type(retried) is type(provider) and retried is not provider
    assert retried.model_id == provider.model_id
    fail_with(mock_http, dialect, complete_path, 429, times=1)
    answer(mock_http, dialect, complete_path)
    response = await retried.complete(USER)
    assert response.content == "hi there"
    assert len(mock_http.requests_to(complete_path)) == 2

    # The receiver keeps making one attempt.
    mock_http.reset()
    fail_with(mock_http, dialect, complete_path, 429)
    with pytest.raises(RateLimitError):
        await provider.complete(USER)
    assert len(mock_http.requests_to(complete_path)) == 1

    # The opening of a stream is retried too.
    mock_http.reset()
    fail_with(mock_http, dialect, stream_path, 429, times=1)
    stream_answer(mock_http, dialect, stream_path)
    chunks = [chunk async for chunk in retried.stream(USER)]
    assert "".join(chunk.get("delta", "") for chunk in chunks) == "Hello é"
    assert len(mock_http.requests_to(stream_path)) == 2


def test_with_retry_config_checks_its_argument_and_keeps_extra_state():
    cohere = travik.CohereProvider(options=ProviderOptions(api_key="k", model="c"))
    with pytest.raises(TypeError) as raised:
        cohere.with_retry_config(None)
    assert str(raised.value) == "argument 'config': 'None' is not an instance of 'RetryConfig'"
    config = RetryConfig(max_retries=1)
    retried = cohere.with_retry_config(config)
    config.max_retries = 9  # later changes do not reach the provider
    assert retried.embedding_model().model_id == "c"
    compat = OpenAiCompatProvider(config=compat_config(provider_name="x"))
    assert repr(compat.with_retry_config(config)) == repr(compat)


def test_http_client_handles_share_the_client():
    groq = GroqProvider(options=ProviderOptions(api_key="k"))
    first, second = groq.http_client(), groq.http_client()
    assert first is not second and type(first).__name__ == "HttpClientHandle"
    assert type(first).__module__ == "travik"
    expected = ("HttpClientHandle(HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), "
                "user_agent: None })")
    assert repr(first) == repr(groq.with_retry_config(RetryConfig()).http_client()) == expected
    with pytest.raises(TypeError):
        type(first)()
    with pytest.raises(TypeError):
        groq.http_client(1)


# --- OpenAiCompatConfig, AuthMethod and the compatible provider -----------------------------------------------------

def test_a_minimal_configuration_and_its_repr():
    config = compat_config()
    assert repr(config) == 'OpenAiCompatConfig(provider_name="gw", base_url="u", default_model="m")'
    assert (config.provider_name, config.base_url, config.default_model) == ("gw", "u", "m")
    with pytest.raises(AttributeError):
        config.api_key
    with pytest.raises(AttributeError):
        config.provider_name = "x"
    odd = compat_config(provider_name="a\"b\n'c", api_key="secret-key")
    assert repr(odd) == 'OpenAiCompatConfig(provider_name="a\\"b\\n\'c", base_url="u", default_model="m")'
    provider = OpenAiCompatProvider(config=odd)
    assert repr(provider) == 'OpenAiCompatProvider(provider_name="a\\"b\\n\'c", model_id=\'m\')'
    assert "secret-key" not in repr(provider) + repr(odd)
    assert provider.model_id == "m"


@pytest.mark.parametrize("overrides, exception, text", [
    (dict(auth_method=AuthMethod.ApiKeyHeader), ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set"),
    (dict(auth_method="Bearer"), TypeError, "argument 'auth_method': 'str' object is not an instance of 'AuthMethod'"),
    (dict(extra_headers="x"), TypeError, "argument 'extra_headers': Can't extract `str` to `Vec`"),
    (dict(extra_headers={"a": "b"}), TypeError, "argument 'extra_headers': 'dict' object is not an instance of "
                                                 "'Sequence'"),
    (dict(extra_headers=[["a", "b"]]), TypeError, "argument 'extra_headers'"),
    (dict(query_params=[("a", "b", "c")]), TypeError, "argument 'query_params': expected tuple of length 2, but got "
                                                      "tuple of length 3"),
    (dict(query_params=[("a", 1)]), TypeError, "argument 'query_params'"),
    # With both parts wrong, the value is the one reported.
    (dict(query_params=[(1, 2.0)]), TypeError, "argument 'query_params': 'float' object is not an instance of 'str'"),
    (dict(supports_model_listing=1), TypeError, "argument 'supports_model_listing'"),
    (dict(supports_model_listing=None), TypeError, "argument 'supports_model_listing'"),
    (dict(provider_name=None), TypeError, "argument 'provider_name'"),
    # Header parts that cannot travel are refused at construction, never sent.
    (dict(api_key="k\r\nX-Injected: 1"), ValueError, "api_key must not contain CR, LF or NUL characters"),
    (dict(api_key="k\0"), ValueError, "api_key must not contain CR, LF or NUL characters"),
    (dict(extra_headers=[("X-Org", "a\nb")]), ValueError,
     'extra_headers value of "X-Org" must not contain CR, LF or NUL characters'),
    (dict(extra_headers=[("Bad Name", "v")]), ValueError,
     'extra_headers name "Bad Name" is not a valid HTTP header name'),
    (dict(extra_headers=[("X-A\r\n", "v")]), ValueError,
     'extra_headers name "X-A\\r\\n" is not a valid HTTP header name'),
    (dict(extra_headers=[("", "v")]), ValueError, 'extra_headers name "" is not a valid HTTP header name'),
    (dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header="x-key:"), ValueError,
     'api_key_header "x-key:" is not a valid HTTP header name'),
])
def test_configuration_validation(overrides, exception, text):
    with pytest.raises(exception) as raised:
        compat_config(**overrides)
    assert type(raised.value) is exception and str(raised.value).startswith(text)
    assert "k\r\n" not in str(raised.value)


def test_configuration_accepts_what_it_documents():
    import numpy
    config = compat_config(auth_method=AuthMethod.ApiKeyHeader, api_key_header="x-api-key",
                           extra_headers=(("x-a", "1"), ("x-a", "2")), query_params=[("v", "1")],
                           supports_model_listing=numpy.bool_(True))
    assert config.provider_name == "gw"
    compat_config(api_key_header="ignored header", supports_model_listing=True)  # dropped with Bearer
    with pytest.raises(TypeError):
        OpenAiCompatConfig("gw", "u", "", "m")


def test_auth_method_members():
    assert AuthMethod.Bearer is AuthMethod.Bearer and AuthMethod.Bearer == AuthMethod.Bearer
    assert AuthMethod.Bearer != AuthMethod.KeyPrefix and AuthMethod.KeyPrefix == 3 and AuthMethod.ApiKeyHeader == True
    assert AuthMethod.Bearer != 0.0 and AuthMethod.Bearer != "Bearer"
    assert (int(AuthMethod.Bearer), int(AuthMethod.KeyPrefix)) == (0, 3)
    assert repr(AuthMethod.AzureApiKey) == str(AuthMethod.AzureApiKey) == "AuthMethod.AzureApiKey"
    for operation in (lambda: AuthMethod.Bearer < AuthMethod.KeyPrefix, lambda: hash(AuthMethod.Bearer), AuthMethod):
        with pytest.raises(TypeError):
            operation()


@pytest.mark.parametrize("auth, header", [
    (dict(), ("authorization", f"Bearer {KEY}")),
    (dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header="x-api-key"), ("x-api-key", KEY)),
    (dict(auth_method=AuthMethod.AzureApiKey), ("api-key", KEY)),
    (dict(auth_method=AuthMethod.KeyPrefix), ("authorization", f"Key {KEY}")),
])
async def test_the_compatible_provider_sends_its_auth_headers_and_query(mock_http, auth, header):
    config = compat_config(mock_http, api_key=KEY, extra_headers=[("x-org", "r")], query_params=[("v", "1")], **auth)
    mock_http.add_route(CHAT, **ow.chat_completion("ok"))
    response = await OpenAiCompatProvider(config=config).complete(USER)
    assert response.content == "ok"
    headers = [(name.lower(), value) for name, value in mock_http.request_headers(CHAT)]
    assert header in headers and ("x-org", "r") in headers
    assert mock_http.requests_to(CHAT)[0]["query"] == "v=1"


def test_compatible_provider_arguments():
    with pytest.raises(TypeError) as raised:
        OpenAiCompatProvider(config=None)
    assert str(raised.value) == "argument 'config': 'None' is not an instance of 'OpenAiCompatConfig'"
    with pytest.raises(TypeError):
        OpenAiCompatProvider(compat_config())


# --- CompletionModel factories and ApiProtocol ----------------------------------------------------------------------

async def test_completion_model_factories_of_the_native_dialects(mock_http, monkeypatch):
    anthropic = CompletionModel.anthropic(options=ProviderOptions(api_key=KEY, base_url=mock_http.url + "/v1"))
    gemini = CompletionModel.gemini(options=ProviderOptions(api_key=KEY, base_url=mock_http.url + "/v1beta"))
    mock_http.add_route("/v1/messages", **aw.message([aw.text("from claude")]))
    mock_http.add_route(gw.generate_path(), **gw.generate_content("from gemini"))
    assert (await anthropic.complete(USER)).content == "from claude"
    assert (await gemini.complete(USER)).content == "from gemini"
    assert repr(gemini) == "CompletionModel(model_id='gemini-2.5-flash')"
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    with pytest.raises(AuthError, match="no API key for anthropic: set the ANTHROPIC_API_KEY"):
        CompletionModel.anthropic()
    with pytest.raises(TypeError):
        CompletionModel.gemini(ProviderOptions(api_key="k"))


async def test_openai_compat_factory(mock_http):
    model = CompletionModel.openai_compat("my-gw", compat_config(mock_http, api_key=KEY))
    assert type(model) is CompletionModel and model.model_id == "m"
    mock_http.add_route(CHAT, **ow.chat_completion("compat"))
    assert (await model.complete(USER)).content == "compat"
    with pytest.raises(TypeError) as raised:
        CompletionModel.openai_compat("x", None)
    assert str(raised.value) == "argument 'config': 'None' is not an instance of 'OpenAiCompatConfig'"
    with pytest.raises(TypeError, match="provider_id"):
        CompletionModel.openai_compat(1, compat_config())


def test_api_protocol():
    custom = ApiProtocol.custom()
    assert (custom.kind, custom.config, repr(custom)) == ("custom", None, "ApiProtocol.custom()")
    config = compat_config(provider_name='q"x', api_key="secret", auth_method=AuthMethod.ApiKeyHeader,
                           api_key_header="x-k", extra_headers=[("a", "1"), ("a", "2")])
    protocol = ApiProtocol.openai(config)
    assert protocol.kind == "openai"
    assert repr(protocol) == 'ApiProtocol.openai(provider_name="q\\"x", base_url="u")'
    first, second = protocol.config, protocol.config
    assert first is not second and repr(first) == repr(config)
    with pytest.raises(TypeError) as raised:
        ApiProtocol.openai(None)
    assert str(raised.value) == "argument 'config': 'None' is not an instance of 'OpenAiCompatConfig'"
    with pytest.raises(TypeError):
        ApiProtocol()
    with pytest.raises(TypeError):
        type("Sub", (ApiProtocol,), {})


# --- cancellation and lifetime --------------------------------------------------------------------------------------

@pytest.mark.parametrize("with_retry", [False, True])
async def test_cancelling_a_call_drops_the_connection(with_retry):
    server, url, arrived, dropped = await hanging_server()
    async with server:
        provider = travik.AnthropicProvider(options=ProviderOptions(api_key="k", base_url=url))
        if with_retry:
            provider = provider.with_retry_config(RetryConfig(**FAST_RETRY))
        call = asyncio.ensure_future(provider.complete(USER))
        await asyncio.wait_for(arrived.wait(), 10)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        await asyncio.wait_for(dropped.wait(), 10)


async def test_calls_and_streams_outlive_the_provider_object(mock_http):
    provider, path, stream_path = dialect_provider(mock_http, "gemini")
    mock_http.add_route(path, **gw.generate_content("still here", delay=0.05))
    stream_answer(mock_http, "gemini", stream_path)
    call, stream = provider.complete(USER), provider.stream(USER)
    del provider
    gc.collect()
    assert (await call).content == "still here"
    assert "".join([chunk.get("delta", "") async for chunk in stream]) == "Hello é"


def test_retry_config_values():
    config = RetryConfig()
    assert repr(config) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert (config.honor_retry_after, config.jitter) == (True, True)
    config.max_retries = 0
    config.jitter = False
    assert (config.max_retries, config.jitter) == (0, False)
    assert str(inspect.signature(RetryConfig)) == ("(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, "
                                                   "honor_retry_after=True, jitter=True)")
    for bad in (dict(jitter=1), dict(max_retries="3"), dict(max_delay_ms=None)):
        with pytest.raises(TypeError, match=f"argument '{next(iter(bad))}'"):
            RetryConfig(**bad)
    with pytest.raises(OverflowError):
        RetryConfig(max_retries=-1)
    with pytest.raises(TypeError):
        RetryConfig(3)
    with pytest.raises(TypeError):
        config.jitter = 1
