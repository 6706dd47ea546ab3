"""Python objects that stand in for native parts may answer with any awaitable, not only a coroutine: a future or
an object with `__await__` is awaited on the caller's loop, as asyncio.ensure_future would run it."""
import asyncio
import json

import pytest

from travik import ChatMessage, CompletionModel, CustomProvider, EmbeddingModel, Middleware, MiddlewareStack, \
    RetryConfig

USER = [ChatMessage.user("q")]
CHAT = {"model": "m", "content": "answered"}
VECTORS = {"embeddings": [[1.0]], "model": "e", "metadata": None}


class AwaitOnce:
    """An awaitable that is not a coroutine: it suspends once, then gives its value or raises."""

    def __init__(self, outcome):
        self.outcome = outcome

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def answer(kind, loop, outcome):
    """The awaitable of `kind` for `outcome`; made on whatever thread the library calls from."""
    if kind == "future":
        future = loop.create_future()
        settle = future.set_exception if isinstance(outcome, BaseException) else future.set_result
        loop.call_soon_threadsafe(settle, outcome)
        return future
    return AwaitOnce(outcome)


class Chat(CompletionModel):
    def __init__(self, kind, loop, outcome):
        super().__init__(model_id="chat")
        self.answer = lambda: answer(kind, loop, outcome)

    def complete(self, messages, options=None):
        return self.answer()


class Vectors(EmbeddingModel):
    def __init__(self, kind, loop, outcome):
        super().__init__(model_id="vectors", dimensions=1)
        self.answer = lambda: answer(kind, loop, outcome)

    def embed(self, texts):
        return self.answer()


class Host(CustomProvider):
    def __new__(cls, kind, loop, outcome):
        return super().__new__(cls, "host")

    def __init__(self, kind, loop, outcome):
        super().__init__("host")
        self.answer = lambda: answer(kind, loop, outcome)

    def complete(self, request):
        return self.answer()


class Layer(Middleware):
    def __init__(self, kind, loop, outcome):
        self.answer = lambda: answer(kind, loop, outcome)

    def apply(self, model, messages, options=None):
        return self.answer()


class Plain(CompletionModel):
    async def complete(self, messages, options=None):
        return CHAT


async def embed_natively(model):
    import _travik_testing as hooks
    return json.loads(await hooks.subclass_embed(model, "sub", 1, ["a"]))["embeddings"]


async def complete_content(model):
    return (await model.complete(USER)).content


# family: (make the native road over the Python object, call it, the good value, what it gives, raised prefix)
FAMILIES = {
    "subclass chat model": (lambda *a: Chat(*a).with_retry(RetryConfig(initial_delay_ms=0, max_retries=0)),
                            complete_content, CHAT, "answered",
                            "LLM error: subclass error: subclass complete() raised: "),
    "subclass embedding model": (Vectors, embed_natively, VECTORS, [[1.0]],
                                 "subclass error: subclass embed() raised: "),
    "custom provider host": (lambda *a: Host(*a).inner, complete_content, CHAT, "answered",
                             "LLM error: custom error: host method `complete` raised: "),
    "middleware layer": (lambda *a: MiddlewareStack().layer(Layer(*a)).apply(Plain()), complete_content, CHAT,
                         "answered", "LLM error: middleware error: Middleware.apply() raised: "),
}


@pytest.mark.parametrize("kind", ["future", "__await__ object"])
@pytest.mark.parametrize("family", FAMILIES)
async def test_an_awaitable_answer_is_awaited(family, kind):
    make, call, good, value, raised = FAMILIES[family]
    loop = asyncio.get_running_loop()
    assert await call(make(kind, loop, good)) == value
    with pytest.raises(RuntimeError) as failed:
        await call(make(kind, loop, ValueError("late")))
    assert str(failed.value) == raised + "ValueError: late"
