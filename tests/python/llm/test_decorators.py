"""Model decorators from Python: the retry and cache configuration classes, with_retry / with_cache / with_fallback
and their standalone classes against the shared OpenAI-format mock, the middleware stack across native and Python
layers, and the retry stack."""
import asyncio
import contextvars
import json
import threading

import pytest

import _travik_testing as hooks
from unbound_proxy import Unbound
from travik import (CacheConfig, CacheMiddleware, CachedCompletionModel, CacheStrategy, ChatMessage, CompletionModel,
                    CompletionOptions, FallbackModel, Middleware, MiddlewareStack,
                    ProviderOptions, RetryCompletionModel, RetryConfig, RetryHttpClient, RetryMiddleware, RetryStack)

CHAT = "/v1/chat/completions"
USER = [ChatMessage.user("hello")]
NO_WAIT = RetryConfig(initial_delay_ms=0, max_delay_ms=0, jitter=False)


def openai_on(server, prefix=""):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + prefix + "/v1"))


def reply(server, content="hi there", path=CHAT, **route):
    server.add_route(path, build="openai_wire.chat_completion", args={"content": content}, **route)


def fail(server, status, path=CHAT, retry_after=None, times=None):
    args = {"status": status} if retry_after is None else {"status": status, "retry_after": retry_after}
    route = {} if times is None else {"times": times}
    server.add_route(path, build="openai_wire.error", args=args, **route)


def hits(server, path=CHAT):
    return len(server.requests_to(path))


# --- configuration classes ------------------------------------------------------------------------------------------

def test_retry_config_defaults_fields_and_repr():
    config = RetryConfig()
    assert repr(config) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert (config.honor_retry_after, config.jitter) == (True, True)
    config.jitter = False
    config.max_retries = 4294967295
    assert repr(config) == "RetryConfig(max_retries=4294967295, initial_delay_ms=1000, max_delay_ms=30000)"
    assert RetryConfig() != RetryConfig()


@pytest.mark.parametrize("build, exception, text", [
    (lambda: RetryConfig(max_retries=4294967296), OverflowError, "out of range integral type conversion attempted"),
    (lambda: RetryConfig(max_retries=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: RetryConfig(jitter=1), TypeError, "argument 'jitter'"),
    (lambda: RetryConfig(max_retries=None), TypeError, "argument 'max_retries'"),
    (lambda: CacheConfig(ttl_seconds=None), TypeError, "argument 'ttl_seconds'"),
    (lambda: CacheConfig(strategy=1), TypeError, "argument 'strategy': 'int' object is not an instance of "
                                                 "'CacheStrategy'"),
    (lambda: RetryConfig(3), TypeError, ""),
    (lambda: CacheStrategy(), TypeError, ""),
])
def test_configuration_arguments_are_checked(build, exception, text):
    with pytest.raises(exception) as raised:
        build()
    assert str(raised.value).startswith(text)


def test_cache_config_and_strategy():
    config = CacheConfig()
    assert repr(config) == "CacheConfig(strategy=ContentHash, ttl_seconds=300, max_entries=1000)"
    assert config.strategy is CacheStrategy.ContentHash and CacheConfig(strategy=None).strategy is CacheStrategy.ContentHash
    assert repr(CacheConfig(strategy=CacheStrategy.Off)) == "CacheConfig(strategy=None, ttl_seconds=300, max_entries=1000)"
    with pytest.raises(TypeError, match=r"^argument 'v': 'None' is not an instance of 'CacheStrategy'$"):
        config.strategy = None
    assert config.strategy is CacheStrategy.ContentHash
    assert [int(s) for s in (CacheStrategy.Off, CacheStrategy.ContentHash, CacheStrategy.AnthropicEphemeral,
                             CacheStrategy.Auto)] == [0, 1, 2, 3]
    assert repr(CacheStrategy.AnthropicEphemeral) == "CacheStrategy.AnthropicEphemeral"
    assert CacheStrategy.ContentHash == 1 and CacheStrategy.Auto == 3 and CacheStrategy.Off != CacheStrategy.Auto
    assert CacheStrategy.Off != "Off"
    with pytest.raises(TypeError):
        CacheStrategy.Off < CacheStrategy.Auto  # noqa: B015
    with pytest.raises(TypeError):
        {CacheStrategy.Off: 1}
    with pytest.raises(TypeError):
        type("Sub", (CacheStrategy,), {})


# --- retry ----------------------------------------------------------------------------------------------------------

async def test_retry_rides_out_rate_limits_and_server_errors(mock_http):
    fail(mock_http, 429, retry_after="0", times=1)
    fail(mock_http, 500, times=1)
    reply(mock_http, "third time")
    model = openai_on(mock_http).with_retry(RetryConfig(max_retries=2, initial_delay_ms=0, jitter=False))
    response = await model.complete(USER)
    assert response.content == "third time" and hits(mock_http) == 3
    assert repr(model) == "CompletionModel(model_id='gpt-4.1')"


@pytest.mark.parametrize("status, retries, attempts, exception", [
    (400, 3, 1, RuntimeError),   # a client error other than 429: final at once
    (401, 3, 1, ValueError),     # authentication: final at once
    (500, 0, 1, RuntimeError),   # max_retries 0: a single attempt
    (503, 2, 3, RuntimeError),   # the last transient failure is returned
])
async def test_retry_attempts_by_failure_kind(mock_http, status, retries, attempts, exception):
    fail(mock_http, status)
    model = RetryCompletionModel(openai_on(mock_http), RetryConfig(max_retries=retries, initial_delay_ms=0))
    with pytest.raises(exception):
        await model.complete(USER)
    assert hits(mock_http) == attempts


async def test_a_retry_config_is_copied_when_used(mock_http):
    config = RetryConfig(max_retries=1, initial_delay_ms=0)
    model = openai_on(mock_http).with_retry(config)
    config.max_retries = 0
    fail(mock_http, 500, times=1)
    reply(mock_http)
    assert (await model.complete(USER)).content == "hi there"
    assert hits(mock_http) == 2


async def test_retry_covers_opening_a_stream(mock_http):
    fail(mock_http, 502, times=1)
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["a", "b"]})
    model = RetryCompletionModel(openai_on(mock_http), NO_WAIT)
    chunks = [chunk async for chunk in model.stream(USER)]
    assert "".join(c.get("delta", "") for c in chunks) == "ab" and hits(mock_http) == 2


# --- cache ----------------------------------------------------------------------------------------------------------

async def test_cache_hits_and_misses(mock_http):
    reply(mock_http)
    model = openai_on(mock_http).with_cache()
    first = await model.complete(USER)
    second = await model.complete([ChatMessage.user("hello")])
    assert first.content == second.content == "hi there" and hits(mock_http) == 1
    await model.complete([ChatMessage.user("other")])
    assert hits(mock_http) == 2


@pytest.mark.parametrize("options", [
    CompletionOptions(temperature=0.5), CompletionOptions(max_tokens=7), CompletionOptions(top_p=0.5),
    CompletionOptions(model="gpt-other"), CompletionOptions(response_format={"type": "json_object"}),
], ids=["temperature", "max_tokens", "top_p", "model", "response_format"])
async def test_each_request_field_keys_its_own_cache_entry(mock_http, options):
    reply(mock_http)
    model = CachedCompletionModel(openai_on(mock_http))
    await model.complete(USER)
    await model.complete(USER, options)
    await model.complete(USER, options)
    assert hits(mock_http) == 2


async def test_cache_eviction_ttl_and_off(mock_http):
    reply(mock_http)
    one_entry = openai_on(mock_http).with_cache(CacheConfig(max_entries=1))
    for text in ("a", "b", "a"):
        await one_entry.complete([ChatMessage.user(text)])
    assert hits(mock_http) == 3

    mock_http.reset()
    reply(mock_http)
    off = openai_on(mock_http).with_cache(CacheConfig(strategy=CacheStrategy.Off))
    await off.complete(USER)
    await off.complete(USER)
    assert hits(mock_http) == 2

    mock_http.reset()
    reply(mock_http)
    short, clock = hooks.on_manual_clock(openai_on(mock_http).with_cache(CacheConfig(ttl_seconds=1)))
    await short.complete(USER)
    await short.complete(USER)
    assert hits(mock_http) == 1
    clock.advance(1.0)  # an age of exactly the TTL is still served
    await short.complete(USER)
    assert hits(mock_http) == 1
    clock.advance(0.001)
    await short.complete(USER)
    assert hits(mock_http) == 2
    await short.complete(USER)  # the fresh answer is stored at its own time
    assert hits(mock_http) == 2


async def test_cache_sharing_and_streams(mock_http):
    reply(mock_http)
    base = openai_on(mock_http)
    cached = CachedCompletionModel(base)
    await cached.as_model().complete(USER)
    await cached.as_model().with_retry(NO_WAIT).complete(USER)  # decorating keeps the one cache
    assert hits(mock_http) == 1
    await base.with_cache().complete(USER)  # a new cache of its own
    assert hits(mock_http) == 2

    mock_http.reset()
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["x"]}, times=1)
    reply(mock_http)
    fresh = base.with_cache()
    [chunk async for chunk in fresh.stream(USER)]
    await fresh.complete(USER)
    assert hits(mock_http) == 2


async def test_failures_are_not_cached(mock_http):
    fail(mock_http, 400, times=1)
    reply(mock_http)
    model = openai_on(mock_http).with_cache()
    with pytest.raises(RuntimeError):
        await model.complete(USER)
    assert (await model.complete(USER)).content == "hi there"
    assert (await model.complete(USER)).content == "hi there" and hits(mock_http) == 2


# --- fallback -------------------------------------------------------------------------------------------------------

async def test_fallback_goes_in_order_and_reports_the_last_error(mock_http):
    a, b, c = ("/a" + CHAT, "/b" + CHAT, "/c" + CHAT)
    fail(mock_http, 500, path=a)
    fail(mock_http, 429, path=b)
    reply(mock_http, "from c", path=c)
    models = [openai_on(mock_http, "/a"), openai_on(mock_http, "/b"), openai_on(mock_http, "/c")]
    response = await CompletionModel.with_fallback(models).complete(USER)
    assert response.content == "from c" and [hits(mock_http, p) for p in (a, b, c)] == [1, 1, 1]

    all_fail = CompletionModel.with_fallback(tuple(models[:2]))
    with pytest.raises(RuntimeError, match=r"^LLM error: rate limited"):
        await all_fail.complete(USER)
    assert [hits(mock_http, p) for p in (a, b)] == [2, 2]


async def test_fallback_stops_at_a_permanent_error(mock_http):
    fail(mock_http, 401, path="/a" + CHAT)
    reply(mock_http, path="/b" + CHAT)
    model = FallbackModel(openai_on(mock_http, "/a"), openai_on(mock_http, "/b"))
    assert model.model_id == "gpt-4.1" and repr(model) == "FallbackModel(model_id='gpt-4.1')"
    with pytest.raises(ValueError):
        await model.complete(USER)
    assert hits(mock_http, "/b" + CHAT) == 0


def test_with_fallback_arguments(mock_http):
    model = openai_on(mock_http)
    with pytest.raises(ValueError, match="^with_fallback requires at least one model$"):
        CompletionModel.with_fallback([])
    with pytest.raises(TypeError, match="argument 'models'"):
        CompletionModel.with_fallback("models")
    with pytest.raises(TypeError, match="^argument 'models': 'int' object is not an instance of 'CompletionModel'$"):
        CompletionModel.with_fallback([model, 3])
    with pytest.raises(TypeError, match="^argument 'models': 'int' object is not an instance of 'Sequence'$"):
        CompletionModel.with_fallback(3)
    assert type(model.with_fallback([model])) is CompletionModel
    with pytest.raises(TypeError, match="^argument 'fallback'"):
        FallbackModel(model, None)
    with pytest.raises(TypeError, match="^argument 'config': 'CacheConfig' object is not an instance of "
                                        "'RetryConfig'$"):
        model.with_retry(CacheConfig())


# --- Python subclasses under decorators -----------------------------------------------------------------------------

class Flaky(CompletionModel):
    """Fails with a server error the first `failures` times, then answers."""

    def __init__(self, failures):
        super().__init__(model_id="flaky")
        self.failures = failures
        self.calls = 0

    async def complete(self, messages, options=None):
        self.calls += 1
        if self.calls <= self.failures:
            raise RuntimeError("try again")
        return {"model": "flaky", "content": f"call {self.calls}"}


async def test_a_python_subclass_is_called_through_its_adapter_on_each_attempt():
    flaky = Flaky(failures=2)
    response = await flaky.with_retry(NO_WAIT).complete(USER)
    assert response.content == "call 3" and flaky.calls == 3
    assert RetryCompletionModel(Flaky(0)).model_id == "flaky"


# --- middleware -----------------------------------------------------------------------------------------------------

class Recorder(Middleware):
    def __new__(cls, name, log):
        return super().__new__(cls)

    def __init__(self, name, log):
        self.name, self.log = name, log

    async def apply(self, model, messages, options=None):
        self.log.append(f"{self.name}>")
        response = await model.complete(messages + [ChatMessage.user(self.name)], options)
        self.log.append(f"<{self.name}")
        return {"model": response.model, "content": f"{self.name}({response.content})"}


class Echo(CompletionModel):
    def __init__(self, failures=0):
        super().__init__(model_id="echo")
        self.failures, self.calls, self.seen = failures, 0, []

    async def complete(self, messages, options=None):
        self.calls += 1
        self.seen.append([m.content for m in messages])
        if self.calls <= self.failures:
            raise RuntimeError("once more")
        return {"model": "echo", "content": "base"}


async def test_first_layer_added_is_outermost_across_python_and_native_layers():
    log = []
    echo = Echo(failures=1)
    stack = MiddlewareStack().layer(Recorder("A", log)).with_retry(NO_WAIT).layer(Recorder("B", log))
    assert len(stack) == 3 and repr(stack) == "MiddlewareStack(layers=3)"
    response = await stack.apply(echo).complete(USER)
    assert response.content == "A(B(base))"
    # The retry layer sits between A and B: B and the model run twice, A once.
    assert log == ["A>", "B>", "B>", "<B", "<A"]
    assert echo.seen[-1] == ["hello", "A", "B"] and echo.calls == 2


async def test_retry_outside_cache_in_a_stack(mock_http):
    reply(mock_http)
    model = MiddlewareStack().with_retry(NO_WAIT).with_cache().apply(openai_on(mock_http))
    await model.complete(USER)
    await model.complete(USER)
    assert hits(mock_http) == 1 and model.model_id == "gpt-4.1"
    assert type(RetryMiddleware().wrap(openai_on(mock_http))) is CompletionModel
    assert repr(RetryMiddleware()) == "RetryMiddleware(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert repr(CacheMiddleware()) == "CacheMiddleware(ttl_seconds=300, max_entries=1000)"


class TwoArguments(Middleware):
    async def apply(self, model, messages, options):
        return await model.complete(messages, options)


class RaisesInside(Middleware):
    async def apply(self, model, messages, options=None):
        raise KeyError("inside")


class ReturnsText(Middleware):
    async def apply(self, model, messages, options=None):
        return "not a response"


class NotAsync(Middleware):
    def apply(self, model, messages, options=None):
        return {"model": "m", "content": "answered without a coroutine"}


class ReturnsUnbound(Middleware):
    def apply(self, model, messages, options=None):
        return Unbound()


@pytest.mark.parametrize("layer, text", [
    (Middleware(), "LLM error: middleware error: dispatch setup failed: RuntimeError: Middleware.apply() raised before "
                   "yielding a coroutine: NotImplementedError: Middleware subclass must override apply(model, "
                   "messages, options)"),
    (TwoArguments(), "LLM error: middleware error: dispatch setup failed: RuntimeError: Middleware.apply() raised "
                     "before yielding a coroutine: TypeError: "),
    (RaisesInside(), "LLM error: middleware error: Middleware.apply() raised: KeyError: 'inside'"),
    (ReturnsText(), "LLM error: middleware error: failed to decode Middleware.apply() result: ValueError: "
                    "Middleware.apply() must return CompletionResponse or a compatible dict: "),
    (NotAsync(), "LLM error: middleware error: Middleware.apply() raised: TypeError: An asyncio.Future, a coroutine "
                 "or an awaitable is required"),
    (ReturnsUnbound(), "LLM error: middleware error: dispatch setup failed: KeyError: 'unbound'"),
])
async def test_python_layer_failures(layer, text):
    model = MiddlewareStack().layer(layer).apply(Echo())
    with pytest.raises(RuntimeError) as raised:
        await model.complete(USER)
    assert str(raised.value).startswith(text)


async def test_python_layer_runs_on_the_loop_in_the_callers_context():
    request_id = contextvars.ContextVar("request_id")
    seen = []

    class Where(Middleware):
        async def apply(self, model, messages, options=None):
            seen.append((threading.get_ident(), request_id.get(None)))
            if request_id.get() == "empty":
                raise KeyError()
            return await model.complete(messages, options)

    model = MiddlewareStack().layer(Where()).apply(Echo())
    request_id.set("r1")
    assert (await model.complete(USER)).content == "base"
    request_id.set("empty")
    with pytest.raises(RuntimeError) as raised:
        await model.complete(USER)
    assert str(raised.value) == "LLM error: middleware error: Middleware.apply() raised: KeyError: "
    assert seen == [(threading.get_ident(), "r1"), (threading.get_ident(), "empty")]


async def test_cancelling_a_call_cancels_its_python_layer():
    started, cancelled = asyncio.Event(), asyncio.Event()

    class Slow(Middleware):
        async def apply(self, model, messages, options=None):
            started.set()
            try:
                await asyncio.sleep(60)
            except asyncio.CancelledError:
                cancelled.set()
                raise

    call = asyncio.ensure_future(MiddlewareStack().layer(Slow()).apply(Echo()).complete(USER))
    await asyncio.wait_for(started.wait(), 10)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    await asyncio.wait_for(cancelled.wait(), 10)


async def test_python_layer_sees_options_and_streams_bypass_it(mock_http):
    class Peek(Middleware):
        seen = []

        async def apply(self, model, messages, options=None):
            Peek.seen.append(None if options is None else options.temperature)
            return await model.complete(messages, options)

    reply(mock_http)
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["s"]})
    model = MiddlewareStack().layer(Peek()).apply(openai_on(mock_http))
    await model.complete(USER)
    await model.complete(USER, CompletionOptions(temperature=0.5))
    assert Peek.seen == [None, 0.5]
    [chunk async for chunk in model.stream(USER)]
    assert Peek.seen == [None, 0.5]


async def test_python_layer_is_given_every_message_whole():
    def read(messages):
        return [(repr(m), m.role, m.content, m.name, m.tool_call_id) for m in messages]

    class Keep(Middleware):
        seen = []

        async def apply(self, model, messages, options=None):
            Keep.seen.append(read(messages))
            return await model.complete(messages, options)

    # Texts past the short-string size, so a message given to the layer empty or shared would show.
    given = [ChatMessage.system("s" * 40), ChatMessage.user("u" * 40), ChatMessage.assistant("a" * 40),
             ChatMessage.tool("t" * 40), ChatMessage.user("again")]
    before = read(given)
    echo = Echo()
    model = MiddlewareStack().layer(Keep()).apply(echo)
    for _ in range(2):
        await model.complete(given)
    assert Keep.seen == [before, before] and read(given) == before
    assert echo.seen == [[m.content for m in given]] * 2


def test_layer_kinds():
    stack = MiddlewareStack()
    assert len(stack) == 0 and not stack and repr(stack) == "MiddlewareStack(layers=0)"
    with pytest.raises(TypeError, match=r"^layer\(\) expects a RetryMiddleware, CacheMiddleware, or Middleware "
                                        r"subclass with an `apply` method$"):
        stack.layer(5)

    class Duck:
        async def apply(self, model, messages, options=None):
            return await model.complete(messages, options)

    assert stack.layer(Duck()) is stack and stack.with_retry() is stack and stack.with_cache(None) is stack
    assert len(stack) == 3
    with pytest.raises(TypeError, match="^argument 'model'"):
        stack.apply(None)


@pytest.mark.parametrize("call, text", [
    # The stack's convenience methods read their configuration before their receiver.
    (lambda: MiddlewareStack.with_retry(1, 2), "argument 'config': 'int' object is not an instance of 'RetryConfig'"),
    (lambda: MiddlewareStack.with_cache(1, 2), "argument 'config': 'int' object is not an instance of 'CacheConfig'"),
    (lambda: MiddlewareStack.with_cache(1), "'int' object is not an instance of 'MiddlewareStack'"),
    (lambda: MiddlewareStack.layer(1, 2), "'int' object is not an instance of 'MiddlewareStack'"),
    (lambda: MiddlewareStack.apply(1, 2), "'int' object is not an instance of 'MiddlewareStack'"),
    (lambda: RetryMiddleware.wrap(CacheMiddleware(), 2), "'CacheMiddleware' object is not an instance of 'RetryMiddleware'"),
    (lambda: CacheMiddleware(RetryConfig()), "argument 'config': 'RetryConfig' object is not an instance of 'CacheConfig'"),
    (lambda: RetryCompletionModel(1, 2), "argument 'model': 'int' object is not an instance of 'CompletionModel'"),
    (lambda: CachedCompletionModel(Echo(), 2), "argument 'config': 'int' object is not an instance of 'CacheConfig'"),
])
def test_which_bad_argument_the_layers_report(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text


async def test_concurrent_completions_through_a_python_layer():
    log = []
    model = MiddlewareStack().layer(Recorder("L", log)).apply(Echo())
    responses = await asyncio.gather(*(model.complete(USER) for _ in range(20)))
    assert {r.content for r in responses} == {"L(base)"} and len(log) == 40


# --- retry stack and HTTP marker -----------------------------------------------------------------------------------

def test_retry_stack_resolution():
    empty = RetryStack()
    assert repr(empty) == "RetryStack(provider=false, pipeline=false, workflow=false, step=false)"
    assert repr(empty.resolve()) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    stack = RetryStack(provider=RetryConfig(max_retries=1), pipeline=RetryConfig(max_retries=2))
    assert stack.resolve().max_retries == 2
    stack.step = RetryConfig(max_retries=0)
    assert stack.resolve().max_retries == 0  # taken whole, even a zero
    assert stack.resolve(RetryConfig(max_retries=9)).max_retries == 9
    stack.step = None
    stack.pipeline = None
    assert stack.resolve().max_retries == 1
    got = stack.provider
    got.max_retries = 7
    assert stack.provider.max_retries == 1 and stack.provider is not stack.provider
    with pytest.raises(TypeError, match="^argument 'v'"):
        stack.workflow = 3
    with pytest.raises(TypeError, match="^argument 'call'"):
        stack.resolve(3)


def test_retry_http_client_marker():
    marker = RetryHttpClient()
    assert repr(marker) == "RetryHttpClient(max_retries=3, initial_delay_ms=1000)"
    config = RetryConfig(max_retries=5)
    marker = RetryHttpClient(config)
    config.max_retries = 1
    marker.config.max_retries = 2
    assert marker.config.max_retries == 5
    with pytest.raises(TypeError, match="^argument 'config'"):
        RetryHttpClient({})
