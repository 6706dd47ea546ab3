"""MistralRsProvider: the multimodal chat engine shell: options checked at construction, every generation and
load answered with the engine-not-available error, refused image sources reported before it."""
import pytest

import travik
from travik import ChatMessage, MistralRsOptions, MistralRsProvider

NOT_AVAILABLE = "mistralrs error: mistral.rs engine not available: compile with the `engine` feature"


def provider(model_id="my-org/model"):
    return MistralRsProvider(options=MistralRsOptions(model_id))


def test_construction():
    p = provider()
    assert p.model_id == "my-org/model" and repr(p) == "MistralRsProvider(model_id='my-org/model')"
    assert provider(" ").model_id == " "
    with pytest.raises(travik.MistralRsError) as raised:
        provider("")
    assert str(raised.value) == "mistral.rs invalid options: model_id must not be empty"
    for bad in [None, "x"]:
        with pytest.raises(TypeError, match="argument 'options'"):
            MistralRsProvider(options=bad)
    with pytest.raises(TypeError):
        MistralRsProvider(MistralRsOptions("m"))
    with pytest.raises(TypeError):
        MistralRsProvider()
    with pytest.raises(TypeError):
        type("Sub", (MistralRsProvider,), {})


def test_options_are_copied():
    options = MistralRsOptions("first")
    p = MistralRsProvider(options=options)
    options.model_id = "second"
    assert p.model_id == "first" and repr(p) == "MistralRsProvider(model_id='first')"


def image_message(url):
    return ChatMessage.user_image_url(text="look", url=url)


async def test_complete_stream_and_load_are_not_available():
    p = provider()
    for call in [lambda: p.complete([]), lambda: p.complete([ChatMessage.user("hi")]),
                 lambda: p.stream([ChatMessage.user("hi")], 42), p.load]:
        with pytest.raises(travik.MistralRsError) as raised:
            await call()
        assert str(raised.value) == NOT_AVAILABLE and raised.value.args == (NOT_AVAILABLE,)
        assert isinstance(raised.value, travik.ProviderError)
    assert await p.unload() is None
    assert await p.is_loaded() is False


async def test_a_url_image_is_refused_before_the_engine():
    message = image_message("https://example.com/cat.png")
    with pytest.raises(travik.MistralRsError, match="^unsupported: mistralrs backend does not fetch image URLs"):
        await provider().complete([message])
    with pytest.raises(travik.MistralRsError, match="^unsupported: "):
        await provider().stream([message], lambda chunk: None)


def test_argument_errors_raise_from_the_call():
    p = provider()
    with pytest.raises(TypeError, match="messages"):
        p.complete("hi")
    with pytest.raises(TypeError, match="options"):
        p.complete([], options=3)
