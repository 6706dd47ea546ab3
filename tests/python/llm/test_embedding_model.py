"""Embedding models from Python: the EmbeddingModel factories and Python subclasses, the OpenAI and
OpenAI-compatible embedding classes and the providers' embedding_model(), over real HTTP against the shared mock;
declared dimensions that the vectors honour; the error mapping of embed; EmbeddingResponse; and the blocking
wrapper called from a thread without a loop."""
import json
import threading

import pytest

import openai_wire as ow
from unbound_proxy import Unbound
import travik
from travik import (AuthError, BlockingEmbeddingModel, EmbeddingModel, EmbeddingResponse, OpenAiCompatConfig,
                    OpenAiCompatEmbeddingModel, OpenAiCompatProvider, OpenAiEmbeddingModel, ProviderOptions,
                    RetryConfig)

KEY = "sk-canary-77d1"
PATH = "/v1/embeddings"


def options_on(server, **fields):
    return ProviderOptions(api_key=KEY, base_url=server.url + "/v1", **fields)


def vectors(count, length, value=0.5):
    return [[value] * length for _ in range(count)]


def reply(server, count=2, length=1536, **route):
    server.add_route(PATH, **ow.embeddings(vectors(count, length), **route))


def sent(server, n=0):
    return json.loads(server.request_body(PATH, n))


def compat_config(server=None):
    return OpenAiCompatConfig(provider_name="acme", base_url=(server.url + "/v1") if server else "u", api_key=KEY,
                              default_model="chat-model")


# --- models, ids and dimensions -------------------------------------------------------------------------------------

@pytest.mark.parametrize("build, model_id, dimensions", [
    (lambda: EmbeddingModel.openai(), "text-embedding-3-small", 1536),
    (lambda: EmbeddingModel.openai(model="text-embedding-3-large"), "text-embedding-3-large", 1536),
    (lambda: EmbeddingModel.openai(dimensions=256), "text-embedding-3-small", 256),
    # The options' model is honoured, by the factory and by the class, whatever else is given.
    (lambda: EmbeddingModel.openai(options=ProviderOptions(model="text-embedding-3-large"), dimensions=3072),
     "text-embedding-3-large", 3072),
    (lambda: OpenAiEmbeddingModel(), "text-embedding-3-small", 1536),
    (lambda: OpenAiEmbeddingModel(options=ProviderOptions(model="text-embedding-3-large")), "text-embedding-3-large",
     1536),
    (lambda: OpenAiEmbeddingModel(options=ProviderOptions(model="text-embedding-3-large"), dimensions=3072),
     "text-embedding-3-large", 3072),
    (lambda: OpenAiEmbeddingModel(model="m", dimensions=0), "m", 0),
    (lambda: EmbeddingModel.together(options=ProviderOptions(model="x")), "x", 768),
    (lambda: EmbeddingModel.cohere(), "embed-v4.0", 1024),
    (lambda: EmbeddingModel.fireworks(), "nomic-ai/nomic-embed-text-v1.5", 768),
])
def test_models_report_their_id_and_dimensions(monkeypatch, build, model_id, dimensions):
    for variable in ("OPENAI_API_KEY", "TOGETHER_API_KEY", "COHERE_API_KEY", "FIREWORKS_API_KEY"):
        monkeypatch.setenv(variable, KEY)
    model = build()
    assert (model.model_id, model.dimensions) == (model_id, dimensions)
    name = type(model).__name__
    assert repr(model) == f"{name}(model_id='{model_id}', dimensions={dimensions})"
    assert KEY not in repr(model)


def test_construction_failures(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    text = "no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key in options"
    for build in (EmbeddingModel.openai, OpenAiEmbeddingModel,
                  lambda: OpenAiEmbeddingModel(options=ProviderOptions(api_key=""))):
        with pytest.raises(AuthError) as raised:
            build()
        assert str(raised.value) == text
    with pytest.raises(OverflowError):
        OpenAiEmbeddingModel(options=ProviderOptions(api_key="k"), dimensions=-1)
    with pytest.raises(TypeError, match="argument 'options': 'str' object is not an instance of 'ProviderOptions'"):
        OpenAiEmbeddingModel(options="k")
    with pytest.raises(TypeError):
        OpenAiCompatEmbeddingModel(config=compat_config(), model="m")
    with pytest.raises(TypeError) as raised:
        OpenAiCompatEmbeddingModel(config=None, model="m", dimensions=1)
    assert str(raised.value) == "argument 'config': 'None' is not an instance of 'OpenAiCompatConfig'"
    compat = OpenAiCompatEmbeddingModel(config=compat_config(), model="it's", dimensions=8)
    assert repr(compat) == "OpenAiCompatEmbeddingModel(model_id='it's', dimensions=8)"


def test_embedding_model_of_the_providers(monkeypatch):
    monkeypatch.delenv("COHERE_API_KEY", raising=False)
    cohere = travik.CohereProvider(options=ProviderOptions(api_key="k")).embedding_model()
    assert type(cohere) is EmbeddingModel and (cohere.model_id, cohere.dimensions) == ("embed-v4.0", 1024)
    together = travik.TogetherProvider(options=ProviderOptions(api_key="k", model="x")).embedding_model()
    assert (together.model_id, together.dimensions) == ("x", 768)
    fireworks = travik.FireworksProvider(options=ProviderOptions(api_key="k")).embedding_model()
    assert fireworks.model_id == "nomic-ai/nomic-embed-text-v1.5"
    compat = OpenAiCompatProvider(config=compat_config()).embedding_model(model="m", dimensions=4)
    assert type(compat) is EmbeddingModel and (compat.model_id, compat.dimensions) == ("m", 4)
    with pytest.raises(TypeError):
        OpenAiCompatProvider(config=compat_config()).embedding_model("m", 4)
    # The key is resolved when embedding_model() is called.
    monkeypatch.setenv("COHERE_API_KEY", "env-key")
    provider = travik.CohereProvider()
    monkeypatch.delenv("COHERE_API_KEY")
    with pytest.raises(AuthError, match="COHERE_API_KEY"):
        provider.embedding_model()


# --- embed over HTTP ------------------------------------------------------------------------------------------------

def each_model(server, dimensions=3):
    """Every way of getting an embedding model of the mock's OpenAI-format service."""
    config = compat_config(server)
    return {
        "EmbeddingModel.openai": EmbeddingModel.openai(options=options_on(server), dimensions=dimensions),
        "OpenAiEmbeddingModel": OpenAiEmbeddingModel(options=options_on(server), dimensions=dimensions),
        "OpenAiCompatEmbeddingModel": OpenAiCompatEmbeddingModel(config=config, model="acme-embed",
                                                                 dimensions=dimensions),
        "provider.embedding_model": OpenAiCompatProvider(config=config).embedding_model(model="acme-embed",
                                                                                        dimensions=dimensions),
        "preset embedding_model": travik.TogetherProvider(options=options_on(server)).embedding_model(),
    }


async def test_embed_sends_the_texts_in_one_request_and_returns_a_response(mock_http):
    for name, model in each_model(mock_http).items():
        mock_http.reset()
        reply(mock_http, count=2, length=model.dimensions, model="served-model")
        response = await model.embed(["first", "second"])
        assert isinstance(response, EmbeddingResponse), name
        assert response.embeddings == vectors(2, model.dimensions), name
        assert response.model == "served-model"
        assert response.usage == {"prompt_tokens": 8, "completion_tokens": 0, "total_tokens": 8,
                                  "reasoning_tokens": 0, "cached_input_tokens": 0, "audio_input_tokens": 0,
                                  "audio_output_tokens": 0}
        assert response.cost is None and response.timing is None and response.metadata is None
        assert repr(response) == "EmbeddingResponse(model='served-model', embeddings=2)"
        assert sent(mock_http)["input"] == ["first", "second"], name
        response.embeddings[0][0] = 9.0  # a copy
        assert response.embeddings[0][0] == 0.5
    with pytest.raises(TypeError):
        EmbeddingResponse()
    with pytest.raises(TypeError):
        type("Sub", (EmbeddingResponse,), {})


async def test_declared_dimensions_are_asked_for_and_checked(mock_http):
    model = EmbeddingModel.openai(options=options_on(mock_http), dimensions=256)
    reply(mock_http, count=1, length=256)
    await model.embed(("one",))
    assert sent(mock_http) == {"dimensions": 256, "input": ["one"], "model": "text-embedding-3-small"}

    default = OpenAiEmbeddingModel(options=options_on(mock_http))
    mock_http.reset()
    reply(mock_http, count=1, length=1536)
    await default.embed(["one"])
    assert sent(mock_http) == {"input": ["one"], "model": "text-embedding-3-small"}

    # A service answering vectors of another length fails the call instead of handing them out.
    for name, model in each_model(mock_http, dimensions=8).items():
        mock_http.reset()
        reply(mock_http, count=1, length=1024)
        with pytest.raises(RuntimeError) as raised:
            await model.embed(["x"])
        assert str(raised.value) == ("LLM error: completion error: invalid response: embedding 0 has 1024 "
                                     f"dimensions, but the model declares {model.dimensions}"), name


@pytest.mark.parametrize("status, exception, text", [
    (401, ValueError, "authentication failed: authentication failed"),
    (429, RuntimeError, "LLM error: rate limited: retry after 2000ms"),
    (500, RuntimeError, "LLM error: "),
])
async def test_embed_failures_take_the_builtin_mapping(mock_http, status, exception, text):
    mock_http.add_route(PATH, **ow.error(status, retry_after="2"))
    for name, model in each_model(mock_http).items():
        with pytest.raises(exception) as raised:
            await model.embed(["a"])
        assert type(raised.value) is exception and str(raised.value).startswith(text), name
        assert KEY not in str(raised.value)


async def test_embed_arguments_are_checked_at_the_call(mock_http):
    model = OpenAiEmbeddingModel(options=options_on(mock_http))
    with pytest.raises(TypeError, match="argument 'texts': Can't extract `str` to `Vec`"):
        model.embed("one text")
    with pytest.raises(TypeError, match="argument 'texts'"):
        model.embed(["a", 1])
    with pytest.raises(TypeError, match="argument 'texts'"):
        EmbeddingModel.embed(EmbeddingModel.cohere(options=ProviderOptions(api_key="k")), 5)
    assert mock_http.requests_to(PATH) == []


async def test_a_retry_configuration_governs_embed(mock_http):
    fast = RetryConfig(max_retries=2, initial_delay_ms=1, max_delay_ms=2, honor_retry_after=False, jitter=False)
    for model in (OpenAiEmbeddingModel(options=options_on(mock_http), dimensions=3),
                  OpenAiCompatEmbeddingModel(config=compat_config(mock_http), model="e", dimensions=3)):
        retried = model.with_retry_config(fast)
        assert type(retried) is type(model) and repr(retried) == repr(model)
        mock_http.reset()
        mock_http.add_route(PATH, **ow.error(429, times=1))
        reply(mock_http, count=1, length=3)
        await retried.embed(["a"])
        assert len(mock_http.requests_to(PATH)) == 2
        mock_http.reset()
        mock_http.add_route(PATH, **ow.error(429))
        with pytest.raises(RuntimeError, match="rate limited"):
            await model.embed(["a"])
        assert len(mock_http.requests_to(PATH)) == 1
        assert repr(retried.http_client()) == repr(model.http_client())


# --- Python subclasses ----------------------------------------------------------------------------------------------

class Hashing(EmbeddingModel):
    def __init__(self):
        super().__init__(model_id="hashing", dimensions=3)

    async def embed(self, texts):
        return {"embeddings": [[float(len(t)), 1, 2] for t in texts], "model": "hashing", "metadata": None}


async def test_subclasses_declare_their_identity_and_implement_embed():
    model = Hashing()
    assert (model.model_id, model.dimensions) == ("hashing", 3)
    assert repr(model) == "EmbeddingModel(model_id='hashing', dimensions=3)"
    assert (await model.embed(["abcd"]))["embeddings"] == [[4.0, 1, 2]]

    class Bare(EmbeddingModel):
        def __init__(self):
            pass

    bare = Bare()
    assert (bare.model_id, bare.dimensions) == ("", 0)
    plain = EmbeddingModel()
    assert repr(plain) == "EmbeddingModel(model_id='', dimensions=0)"
    with pytest.raises(NotImplementedError, match=r"subclass must override embed\(\)"):
        plain.embed(["a"])
    with pytest.raises(TypeError):
        EmbeddingModel.__init__(plain, "m")
    with pytest.raises(OverflowError):
        EmbeddingModel.__init__(plain, dimensions=-1)
    # A factory-made model keeps what it is.
    cohere = EmbeddingModel.cohere(options=ProviderOptions(api_key="k"))
    cohere.__init__(model_id="other", dimensions=1)
    assert (cohere.model_id, cohere.dimensions) == ("embed-v4.0", 1024)


# --- the blocking wrapper -------------------------------------------------------------------------------------------

def test_blocking_embedding_from_a_thread_without_a_loop(mock_http):
    model = EmbeddingModel.openai(options=options_on(mock_http), dimensions=3)
    blocking = BlockingEmbeddingModel(model)
    assert repr(blocking) == "BlockingEmbeddingModel(model_id='text-embedding-3-small', dimensions=3)"
    reply(mock_http, count=1, length=3)
    outcome = {}

    def work():
        try:
            outcome["response"] = blocking.embed(["only"])
        except BaseException as error:  # reported below
            outcome["error"] = error

    thread = threading.Thread(target=work)
    thread.start()
    thread.join(60)
    assert "error" not in outcome, outcome.get("error")
    assert outcome["response"].embeddings == [[0.5, 0.5, 0.5]]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        blocking.embed("only")

    mock_http.reset()
    mock_http.add_route(PATH, **ow.error(401))
    with pytest.raises(ValueError, match="^authentication failed"):
        blocking.embed(["a"])


def test_blocking_embedding_refuses_models_without_a_native_provider():
    with pytest.raises(ValueError) as raised:
        BlockingEmbeddingModel(Hashing())
    assert str(raised.value) == "BlockingEmbeddingModel: source EmbeddingModel has no inner provider"
    with pytest.raises(TypeError, match="EmbeddingModel"):
        BlockingEmbeddingModel(object())


# --- Python subclasses reached from native code ---------------------------------------------------------------------

class Raising(EmbeddingModel):
    def embed(self, texts):
        raise ValueError("boom")


class RaisingBare(EmbeddingModel):
    def embed(self, texts):
        raise KeyError()


class ReturnsGenerator(EmbeddingModel):
    def embed(self, texts):
        return (part for part in ())


class RaisingLater(EmbeddingModel):
    async def embed(self, texts):
        raise ValueError("boom")


class NotAsync(EmbeddingModel):
    def embed(self, texts):
        return {"embeddings": [], "model": "m", "metadata": None}


class ReturnsUnbound(EmbeddingModel):
    def embed(self, texts):
        return Unbound()


def returning(value):
    class Returning(EmbeddingModel):
        async def embed(self, texts):
            return value(texts) if callable(value) else value
    return Returning()


class FloatSubclass(float):
    pass


class ConvertsToFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


DECODE = "subclass error: failed to decode subclass embed() result: ValueError: subclass embed() must return " \
         "EmbeddingResponse or a compatible dict: "


@pytest.mark.parametrize("model, outcome", [
    (Hashing(), {"embeddings": [[2.0, 1.0, 2.0], [0.0, 1.0, 2.0]], "model": "hashing", "usage": None, "cost": None,
                 "timing": None, "metadata": None}),
    (returning({"embeddings": [[1, 2]], "model": "m", "metadata": None, "usage": {"prompt_tokens": 1,
               "completion_tokens": 0, "total_tokens": 1}, "cost": 0.5, "timing": {"total_ms": 3}}),
     {"embeddings": [[1.0, 2.0]], "model": "m", "metadata": None, "cost": 0.5,
      "usage": {"prompt_tokens": 1, "completion_tokens": 0, "total_tokens": 1, "reasoning_tokens": 0,
                "cached_input_tokens": 0, "audio_input_tokens": 0, "audio_output_tokens": 0},
      "timing": {"queue_ms": None, "execution_ms": None, "total_ms": 3}}),
    (returning({"embeddings": [[1]], "model": "m"}), DECODE + "missing field `metadata`"),
    # Vector elements other than floats are read as any float field is: ints, bools, float subclasses, __float__.
    (returning({"embeddings": [[1.5, 2, True, FloatSubclass(0.25), ConvertsToFloat(3.0)], (0.5, -2.0)], "model": "m",
                "metadata": None}),
     {"embeddings": [[1.5, 2.0, 1.0, 0.25, 3.0], [0.5, -2.0]]}),
    (returning({"embeddings": [[1.0, 2.0], [1.0, "x", 2.0]], "model": "m", "metadata": None}),
     DECODE + "TypeError: must be real number, not str"),
    (returning({"embeddings": [[1.0, ConvertsToFloat(ValueError("no float here"))]], "model": "m", "metadata": None}),
     DECODE + "ValueError: no float here"),
    (returning({"embeddings": [], "model": "m", "metadata": None, "usage": {"prompt_tokens": 1, "total_tokens": 1}}),
     DECODE + "missing field `completion_tokens`"),
    (returning([1, 2]), DECODE + "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (Raising(), "subclass error: dispatch setup failed: RuntimeError: subclass embed() raised before yielding a "
                "coroutine: ValueError: boom"),
    # An exception whose str() is empty reads as its name alone.
    (RaisingBare(), "subclass error: dispatch setup failed: RuntimeError: subclass embed() raised before yielding a "
                    "coroutine: KeyError"),
    (RaisingLater(), "subclass error: subclass embed() raised: ValueError: boom"),
    (NotAsync(), "subclass error: dispatch setup failed: TypeError: subclass embed() must be an async def returning "
                 "a coroutine: dict object is not awaitable"),
    # Not awaitable, although asyncio takes a generator for a coroutine.
    (ReturnsGenerator(), "subclass error: dispatch setup failed: TypeError: subclass embed() must be an async def "
                         "returning a coroutine: generator object is not awaitable"),
    (ReturnsUnbound(), "subclass error: dispatch setup failed: KeyError: 'unbound'"),
])
async def test_the_native_bridge_drives_python_subclasses(model, outcome):
    import _travik_testing as hooks
    if isinstance(outcome, dict):
        result = json.loads(await hooks.subclass_embed(model, "sub", 3, ["ab", ""]))
        for key, value in outcome.items():
            assert result[key] == value, key
    else:
        with pytest.raises(RuntimeError) as raised:
            await hooks.subclass_embed(model, "sub", 3, ["ab"])
        assert str(raised.value) == outcome


async def test_the_bridge_accepts_a_response_of_another_model(mock_http):
    import _travik_testing as hooks
    source = OpenAiEmbeddingModel(options=options_on(mock_http), dimensions=2)
    reply(mock_http, count=1, length=2, model="served")
    response = await source.embed(["x"])
    result = json.loads(await hooks.subclass_embed(returning(response), "sub", 2, ["x"]))
    assert result["embeddings"] == [[0.5, 0.5]] and result["model"] == "served"
