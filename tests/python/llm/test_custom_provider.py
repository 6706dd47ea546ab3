"""Providers written in Python: BaseProvider with its defaults bag and structured extraction into pydantic models,
the provider-defaults classes, CustomProvider subclasses serving `complete` through every road that takes a model,
and CompletionModel.custom."""
import asyncio
import json

import inspect

import pydantic
import pytest

import travik

from travik import (BaseProvider, BaseProviderDefaults, BlockingCompletionModel, CachedCompletionModel,
                    ChatMessage, CompletionModel, CompletionOptions, CompletionProviderDefaults, CustomProvider,
                    EmbeddingProviderDefaults,
                    Middleware, MiddlewareStack, ProviderError, ProviderOptions, RetryCompletionModel, RetryConfig,
                    ToolDefinition, UnsupportedError)

CHAT = "/v1/chat/completions"
USER = [ChatMessage.user("hello")]
NO_WAIT = RetryConfig(initial_delay_ms=0, max_delay_ms=0, jitter=False)


def openai_on(server):
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))


def reply(server, content):
    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": content})


def sent(server, n=0):
    return json.loads(server.request_body(CHAT, n))


# --- defaults classes -----------------------------------------------------------------------------------------------

def test_defaults_classes_hold_what_they_are_given():
    async def hook(method, body):
        pass

    base = BaseProviderDefaults(before_request=hook)
    assert base.before_request is hook and repr(base) == "BaseProviderDefaults(has_before_request=true)"
    tool = ToolDefinition(name="lookup", description="Look it up", parameters={"type": "object"})
    defaults = CompletionProviderDefaults(base=base, system_prompt="be terse", tools=[tool],
                                          response_format={"type": "json_object"})
    assert repr(defaults) == ("CompletionProviderDefaults(has_system_prompt=true, tools_len=1, "
                              "has_response_format=true, has_before_completion=false)")
    assert defaults.base is not defaults.base and defaults.base.before_request is hook
    assert [t.name for t in defaults.tools] == ["lookup"]
    defaults.tools.append(tool)
    assert len(defaults.tools) == 1
    defaults.system_prompt = None
    assert defaults.system_prompt is None
    with pytest.raises(TypeError, match="^argument 'value'"):
        defaults.tools = None
    with pytest.raises(TypeError, match="^argument 'tools'"):
        CompletionProviderDefaults(tools="lookup")
    with pytest.raises(TypeError, match="^argument 'base': 'dict' object is not an instance of "
                                        "'BaseProviderDefaults'$"):
        CompletionProviderDefaults(base={})


ROLE_CLASSES = ["AudioSpeechProviderDefaults", "AudioMusicProviderDefaults", "VoiceCloningProviderDefaults",
                "ImageGenerationProviderDefaults", "ImageUpscaleProviderDefaults", "VideoProviderDefaults",
                "TranscriptionProviderDefaults", "ThreeDProviderDefaults", "BackgroundRemovalProviderDefaults"]


@pytest.mark.parametrize("name", ROLE_CLASSES)
def test_role_defaults_classes(name):
    cls = getattr(travik, name)
    assert str(inspect.signature(cls)) == "(base=None, before=None)"
    hook = object()
    bag = cls(BaseProviderDefaults(before_request=hook), before=len)
    assert bag.before is len and bag.base.before_request is hook and repr(bag) == f"{name}(has_before=true)"
    bag.before = None
    assert repr(bag) == f"{name}(has_before=false)" and repr(cls()) == f"{name}(has_before=false)"
    with pytest.raises(TypeError, match="^argument 'value': 'NoneType' object|^argument 'value': 'None' is not"):
        bag.base = None
    with pytest.raises(AttributeError):
        del bag.before

    class Mine(cls):
        pass

    assert isinstance(Mine(), cls)


def test_embedding_defaults():
    bag = EmbeddingProviderDefaults()
    assert repr(bag) == "EmbeddingProviderDefaults()" and bag.base.before_request is None
    bag.base = BaseProviderDefaults(before_request=print)
    assert bag.base.before_request is print


# --- BaseProvider ---------------------------------------------------------------------------------------------------

class Subclassed(CompletionModel):
    provider_id = "sub"

    async def complete(self, messages, options=None):
        return {"model": "sub", "content": "{}"}


class Exploding(CompletionModel):
    @property
    def model_id(self):
        raise KeyError("nope")


def test_base_provider_builders_and_attributes(mock_http):
    model = openai_on(mock_http)
    provider = BaseProvider(model)
    assert provider.inner is model and provider.model_id == "gpt-4.1" and provider.provider_id is None
    assert repr(provider) == 'BaseProvider(model_id="gpt-4.1")'
    prompted = provider.with_system_prompt("be terse")
    assert prompted is not provider and prompted.defaults.system_prompt == "be terse"
    assert provider.defaults.system_prompt is None
    assert provider.defaults is not provider.defaults
    assert prompted.with_response_format(None).defaults.response_format is None
    tooled = prompted.with_tools([ToolDefinition(name="t", description="d", parameters={})])
    assert len(tooled.defaults.tools) == 1 and tooled.with_tools([]).defaults.tools == []
    hook = object()
    assert tooled.with_before_request(hook).defaults.base.before_request is hook
    assert tooled.with_before_completion(hook).defaults.before_completion is hook
    replaced = tooled.with_defaults(CompletionProviderDefaults(system_prompt="x"))
    assert replaced.defaults.system_prompt == "x" and replaced.defaults.tools == []
    with pytest.raises(TypeError, match="^argument 'system_prompt'"):
        provider.with_system_prompt(None)
    with pytest.raises(TypeError, match="^argument 'tools'"):
        provider.with_tools("t")
    with pytest.raises(TypeError, match="^argument 'inner': 'str' object is not an instance of 'CompletionModel'$"):
        BaseProvider("model")
    with pytest.raises(TypeError, match="^argument 'defaults'"):
        BaseProvider(model, defaults={})


def test_base_provider_reads_ids_from_python_subclasses():
    assert BaseProvider(Subclassed()).provider_id == "sub"
    exploding = BaseProvider(Exploding())
    assert exploding.model_id == "" and repr(exploding) == 'BaseProvider(model_id="")'

    class MyProvider(BaseProvider):
        pass

    mine = MyProvider(Subclassed())
    assert type(mine) is MyProvider and type(mine.with_system_prompt("s")) is BaseProvider


# --- extract --------------------------------------------------------------------------------------------------------

class Person(pydantic.BaseModel):
    name: str
    age: int


async def test_extract_into_a_pydantic_model(mock_http):
    reply(mock_http, '{"name": "Ada", "age": 36}')
    provider = BaseProvider(openai_on(mock_http)).with_system_prompt("extract people").with_tools(
        [ToolDefinition(name="never", description="sent", parameters={})])
    person = await provider.extract(Person, [ChatMessage.user("Ada is 36")])
    assert person == Person(name="Ada", age=36)
    body = sent(mock_http)
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["messages"][0]["content"] == "extract people" and "tools" not in body
    assert body["response_format"] == {"type": "json_schema", "json_schema": {
        "name": "Person", "schema": Person.model_json_schema(), "strict": True}}


async def test_extract_keeps_a_leading_system_message_and_names_instances(mock_http):
    reply(mock_http, '{"name": "Bo", "age": 2}')
    provider = BaseProvider(openai_on(mock_http)).with_system_prompt("default")
    await provider.extract(Person(name="x", age=1), [ChatMessage.system("mine"), ChatMessage.user("Bo")])
    body = sent(mock_http)
    assert [m["content"] for m in body["messages"]] == ["mine", "Bo"]
    assert body["response_format"]["json_schema"]["name"] == "Extracted"
    await provider.extract(Person, [])
    assert [m["content"] for m in sent(mock_http, 1)["messages"]] == ["default"]


@pytest.mark.parametrize("content, text", [
    ('```json\n{"name": "Ada", "age": 36}\n```', "extract(): provider response was not valid JSON: "),
    ("", "extract(): provider response was not valid JSON: "),
    ('{"name": "Ada"}', "schema.model_validate() raised: ValidationError: "),
])
async def test_extract_failures(mock_http, content, text):
    reply(mock_http, content)
    with pytest.raises(ValueError) as raised:
        await BaseProvider(openai_on(mock_http)).extract(Person, USER)
    assert str(raised.value).startswith(text)
    if text.startswith("extract()"):
        assert str(raised.value).endswith("; raw content: " + content)


def test_extract_refuses_a_schema_without_model_json_schema(mock_http):
    with pytest.raises(TypeError, match=r"^schema must be a pydantic BaseModel subclass exposing "
                                        r"model_json_schema\(\): AttributeError: "):
        BaseProvider(openai_on(mock_http)).extract(object(), USER)
    with pytest.raises(TypeError, match="^argument 'messages'"):
        BaseProvider(openai_on(mock_http)).extract(Person, "hello")


# --- CustomProvider -------------------------------------------------------------------------------------------------

class Scripted(CustomProvider):
    """Answers every completion with the request it received, as JSON text."""

    def __new__(cls, provider_id, failures=0):
        return super().__new__(cls, provider_id)

    def __init__(self, provider_id, failures=0):
        super().__init__(provider_id)
        self.requests = []
        self.failures = failures

    async def complete(self, request):
        self.requests.append(request)
        await asyncio.sleep(0)
        if len(self.requests) <= self.failures:
            raise ConnectionError("flaky host")
        return {"model": "scripted-1", "content": json.dumps(request), "usage": {
            "prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}}


async def test_the_host_receives_the_request_as_a_dict():
    host = Scripted("mine")
    response = await host.inner.complete(USER)
    assert host.requests == [{"messages": [{"role": "user", "content": "hello"}], "tools": []}]
    assert list(host.requests[0]) == ["messages", "tools"]
    assert response.model == "scripted-1" and response.usage.total_tokens == 7
    await host.inner.complete(USER, CompletionOptions(temperature=0.5, max_tokens=100))
    assert list(host.requests[1]) == ["messages", "tools", "temperature", "max_tokens"]
    assert host.requests[1]["temperature"] == 0.5 and host.requests[1]["max_tokens"] == 100


async def test_a_subclass_serves_every_road_that_takes_a_model():
    host = Scripted("mine")
    assert host.provider_id == "mine" and host.model_id == "mine"
    assert repr(host) == 'CustomProvider(provider_id="mine")'
    assert isinstance(host, BaseProvider) and not isinstance(host, CompletionModel)
    model = host.inner

    class Pass(Middleware):
        async def apply(self, model, messages, options=None):
            return await model.complete(messages, options)

    roads = [
        model,
        model.with_retry(NO_WAIT),
        model.with_cache(),
        CompletionModel.with_fallback([model]),
        RetryCompletionModel(model, NO_WAIT).as_model(),
        CachedCompletionModel(model).as_model(),
        MiddlewareStack().layer(Pass()).with_retry(NO_WAIT).apply(model),
    ]
    for road in roads:
        response = await road.complete(USER)
        assert json.loads(response.content)["messages"][0]["content"] == "hello"
    assert len(host.requests) == len(roads)
    blocking = await asyncio.to_thread(BlockingCompletionModel(model).complete, USER)
    assert blocking.model == "scripted-1" and len(host.requests) == len(roads) + 1


class Person2(pydantic.BaseModel):
    city: str


async def test_extract_through_a_custom_provider():
    class Cities(CustomProvider):
        async def complete(self, request):
            assert request["response_format"]["type"] == "json_schema"
            return {"model": "cities", "content": '{"city": "Oslo"}'}

    assert await Cities("c").extract(Person2, USER) == Person2(city="Oslo")


async def test_streaming_a_custom_provider_is_refused_as_described():
    host = Scripted("mine")
    text = ("CustomProvider::stream() over a Python instance is not yet supported; call stream() directly on the "
            "Python object")
    with pytest.raises(UnsupportedError) as raised:
        async for _ in host.inner.stream(USER):
            pass
    assert str(raised.value) == text
    with pytest.raises(RuntimeError) as raised:
        await host.inner.stream(USER, on_chunk=lambda chunk: None)
    assert text in str(raised.value)
    assert host.requests == []


async def test_with_retry_config_governs_calls_made_through_the_copy():
    host = Scripted("mine", failures=1)
    with pytest.raises(RuntimeError, match="host method `complete` raised: ConnectionError: flaky host"):
        await host.inner.complete(USER)
    host.requests.clear()
    retrying = host.with_retry_config(RetryConfig(max_retries=2, initial_delay_ms=0, jitter=False))
    assert type(retrying) is CustomProvider and retrying.provider_id == "mine"
    response = await retrying.inner.complete(USER)
    assert response.model == "scripted-1" and len(host.requests) == 2
    with pytest.raises(TypeError, match="^argument 'config'"):
        host.with_retry_config({})


class Faulty(CustomProvider):
    def __new__(cls, provider_id, behaviour):
        return super().__new__(cls, provider_id)

    def __init__(self, provider_id, behaviour):
        super().__init__(provider_id)
        self.behaviour = behaviour

    def complete(self, request):
        if self.behaviour == "raise_at_call":
            raise ValueError("at call")
        if self.behaviour == "plain":
            return {"model": "m"}

        async def run():
            if self.behaviour == "raise":
                raise KeyError("inside")
            if self.behaviour == "raise_empty":
                raise ValueError()
            if self.behaviour == "no_model":
                return {"content": "x"}
            if self.behaviour == "null_list":
                return {"model": "m", "tool_calls": None}
            return None
        return run()


@pytest.mark.parametrize("behaviour, text", [
    ("raise_at_call", "custom error: dispatch setup failed: RuntimeError: host method `complete` raised before "
                      "yielding a coroutine: ValueError: at call"),
    ("plain", "custom error: dispatch setup failed: TypeError: host method `complete` did not return an awaitable "
              "coroutine (custom providers require `async def` methods): "),
    ("raise", "custom error: host method `complete` raised: KeyError: 'inside'"),
    ("raise_empty", "custom error: host method `complete` raised: ValueError: "),
    ("no_model", "custom error: failed to decode result of `complete`: ValueError: result did not match expected "
                 "schema: missing field `model`"),
    ("null_list", "custom error: failed to decode result of `complete`: ValueError: result did not match expected "
                  "schema: invalid type: null"),
    ("none", "custom error: failed to decode result of `complete`: ValueError: result did not match expected "
             "schema: invalid type: null"),
])
async def test_host_failures(behaviour, text):
    with pytest.raises(RuntimeError) as raised:
        await Faulty("f", behaviour).inner.complete(USER)
    assert str(raised.value).startswith("LLM error: " + text)


def test_custom_provider_construction_rules():
    with pytest.raises(ValueError, match=r"^CustomProvider\(\.\.\.\) without subclassing requires a `protocol`"):
        CustomProvider("x")
    with pytest.raises(TypeError, match="^argument 'provider_id'"):
        Scripted(3)
    with pytest.raises(TypeError, match="^argument 'protocol'"):
        CustomProvider("x", protocol=object())
    bare = CustomProvider.__new__(CustomProvider, "x")
    assert bare.provider_id == "x" and bare.model_id == "x" and bare.http_client() is None
    assert repr(CustomProvider.__new__(CustomProvider, 'a"b\n')) == 'CustomProvider(provider_id="a\\"b\\n")'
    assert type(Scripted("s").with_system_prompt("p")) is BaseProvider


async def test_missing_complete_is_unsupported():
    class Nothing(CustomProvider):
        pass

    # CompletionModel.complete maps every library error other than authentication, validation and time-outs so.
    with pytest.raises(RuntimeError, match="^LLM error: unsupported: CustomProvider::complete not implemented on "
                                           "Python class$"):
        await Nothing("n").inner.complete(USER)


# --- CompletionModel.custom -----------------------------------------------------------------------------------------

class Host:
    async def complete(self, request):
        return {"model": "host", "content": request["messages"][0]["content"].upper()}


async def test_completion_model_custom():
    model = CompletionModel.custom(Host())
    assert type(model) is CompletionModel and model.model_id == "custom"
    assert (await model.complete(USER)).content == "HELLO"
    assert CompletionModel.custom(Host(), provider_id="x").model_id == "x"

    class Named(Host):
        provider_id = "h"

        def model_id(self):
            return "m"

    assert CompletionModel.custom(Named(), "ignored").model_id == "m"
    with pytest.raises(UnsupportedError):
        async for _ in CompletionModel.custom(Host()).stream(USER):
            pass


async def test_concurrent_calls_and_a_blocking_caller_do_not_deadlock():
    host = Scripted("busy")
    model = host.inner.with_retry(NO_WAIT)
    blocking = BlockingCompletionModel(model)
    results = await asyncio.gather(*(model.complete(USER) for _ in range(16)),
                                   *(asyncio.to_thread(blocking.complete, USER) for _ in range(4)))
    assert len(results) == 20 and len(host.requests) == 20


# --- local OpenAI-compatible servers -------------------------------------------------------------------------------

async def test_ollama_and_lm_studio_speak_to_their_server(mock_http):
    port = int(mock_http.url.rsplit(":", 1)[1])
    reply(mock_http, "local answer")
    provider = Scripted.ollama("llama3.1", host="127.0.0.1", port=port)
    assert type(provider) is CustomProvider and provider.provider_id == "ollama" and provider.model_id == "llama3.1"
    response = await provider.inner.complete(USER)
    assert response.content == "local answer" and sent(mock_http)["model"] == "llama3.1"
    assert ("authorization", "Bearer ") in [(k.lower(), v) for k, v in mock_http.request_headers(CHAT)]
    studio = CustomProvider.lm_studio(model="m", host="127.0.0.1", port=port)
    assert studio.provider_id == "lm_studio" and repr(studio) == 'CustomProvider(provider_id="lm_studio")'
    await studio.inner.with_retry(NO_WAIT).complete(USER)
    assert sent(mock_http, 1)["model"] == "m"


@pytest.mark.parametrize("port", [70000, -1])
def test_local_server_ports_are_checked(port):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        CustomProvider.ollama("m", port=port)
    with pytest.raises(TypeError, match="^argument 'model'"):
        CustomProvider.lm_studio(None)


async def test_python_backed_models_nested_behind_blocking_bridges():
    """A host whose coroutine waits, through a blocking wrapper on another thread, for a second Python-backed
    model chain (a middleware over a subclass): every bridge waits without the interpreter lock."""
    class Inner(CompletionModel):
        async def complete(self, messages, options=None):
            await asyncio.sleep(0)
            return {"model": "inner", "content": "deep"}

    class Pass(Middleware):
        async def apply(self, model, messages, options=None):
            return await model.complete(messages, options)

    nested = BlockingCompletionModel(MiddlewareStack().layer(Pass()).apply(Inner()))

    class Outer(CustomProvider):
        async def complete(self, request):
            answer = await asyncio.to_thread(nested.complete, USER)
            return {"model": "outer", "content": answer.content}

    outer = Outer("outer").inner.with_cache(None).with_retry(NO_WAIT)
    responses = await asyncio.wait_for(
        asyncio.gather(*(outer.complete([ChatMessage.user(str(i))]) for i in range(8))), timeout=60)
    assert {r.content for r in responses} == {"deep"}


async def test_a_host_may_answer_with_a_plain_object():
    class Answer:
        def __init__(self):
            self.model = "obj"
            self.content = "from attributes"

    class Host:
        async def complete(self, request):
            return Answer()

    response = await CompletionModel.custom(Host()).complete(USER)
    assert (response.model, response.content) == ("obj", "from attributes")


async def test_an_unused_subclass_provider_is_collected():
    import gc
    import weakref

    host = Scripted("gone")
    await host.inner.complete(USER)
    kept_inner = host.inner
    watch = weakref.ref(host)
    del host
    gc.collect()
    assert watch() is not None  # `inner` still reaches the host through the handle
    assert (await kept_inner.complete(USER)).model == "scripted-1"
    del kept_inner
    gc.collect()
    assert watch() is None
