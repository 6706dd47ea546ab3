"""Typed calls to a Python host made on the loop's own thread run as one task of that loop. They must behave as the
native route does (same results, same error classes and texts), hand back an asyncio future, start hosts in call
order, keep the caller's context variables, and leave the host untouched when cancelled before they start. Role
defaults, which only native code can fill, still run before the host."""
import asyncio
import contextvars
import json

import pytest

import _travik_testing as hooks
from travik import CustomProvider, ImageRequest, ImageResult

IMAGE = {"images": [{"media": {"url": "u", "media_type": {"type": "png"}, "metadata": None}, "width": 8}],
         "timing": {}, "metadata": {"seed": 1}}
VAR = contextvars.ContextVar("var", default="unset")


class Answers(CustomProvider):
    async def generate_image(self, request):
        return IMAGE


class Raises(CustomProvider):
    async def generate_image(self, request):
        raise KeyError("k")


class Unreadable(CustomProvider):
    async def generate_image(self, request):
        return {"images": []}


class RaisesAtCall(CustomProvider):
    def generate_image(self, request):
        raise ValueError("bad call")


class NotACoroutine(CustomProvider):
    def generate_image(self, request):
        return IMAGE


class CancelsItself(CustomProvider):
    async def generate_image(self, request):
        raise asyncio.CancelledError()


class Missing(CustomProvider):
    def __getattribute__(self, name):
        if name == "generate_image":
            raise AttributeError(name)
        return super().__getattribute__(name)


class GetterFails(CustomProvider):
    def __getattribute__(self, name):
        if name == "generate_image":
            raise LookupError("no getter")
        return super().__getattribute__(name)


async def outcome(awaitable):
    try:
        return ("ok", await awaitable)
    except BaseException as error:  # noqa: BLE001 - the class and text are what is compared
        return (type(error).__name__, str(error))


HOSTS = [Answers, Raises, Unreadable, RaisesAtCall, NotACoroutine, CancelsItself, Missing, GetterFails]


@pytest.mark.parametrize("cls", HOSTS, ids=[c.__name__ for c in HOSTS])
async def test_both_routes_agree(cls):
    host = cls("h")
    on_loop = await outcome(CustomProvider.generate_image(host, ImageRequest(prompt="p")))
    native = await outcome(hooks.custom_generate_image_native(host, "p", False))
    if on_loop[0] == "ok":
        assert native[0] == "ok" and isinstance(on_loop[1], ImageResult)
        assert (on_loop[1].images[0].width, on_loop[1].metadata) == (8, {"seed": 1})
        assert json.loads(native[1])["metadata"] == {"seed": 1}
    else:
        assert on_loop == native


async def test_error_texts_on_the_loop():
    rows = [
        (Raises, "ProviderError", "custom error: host method `generate_image` raised: KeyError: 'k'"),
        (CancelsItself, "ProviderError", "custom error: host method `generate_image` raised: CancelledError"),
        (Missing, "UnsupportedError", "CustomProvider::generate_image not implemented on Python class"),
        (NotACoroutine, "ProviderError",
         "custom error: dispatch setup failed: TypeError: host method `generate_image` did not return an "
         "awaitable coroutine (custom providers require `async def` methods): TypeError: a coroutine was expected"),
        (RaisesAtCall, "ProviderError",
         "custom error: dispatch setup failed: RuntimeError: host method `generate_image` raised before "
         "yielding a coroutine: ValueError: bad call"),
    ]
    for cls, name, text in rows:
        assert await outcome(CustomProvider.generate_image(cls("h"), ImageRequest(prompt="p"))) == (name, text), cls


async def test_the_call_is_a_future_that_starts_hosts_in_call_order():
    seen = []

    class Ordered(CustomProvider):
        async def generate_image(self, request):
            seen.append(request["prompt"])
            await asyncio.sleep(0)
            return IMAGE

    host = Ordered("o")
    calls = [CustomProvider.generate_image(host, ImageRequest(prompt=str(k))) for k in range(20)]
    assert all(asyncio.isfuture(call) for call in calls)
    done, pending = await asyncio.wait(calls)
    assert not pending and all(isinstance(call.result(), ImageResult) for call in calls)
    assert seen == [str(k) for k in range(20)]


async def test_a_call_cancelled_before_it_starts_never_reaches_the_host():
    called = []

    class Host(CustomProvider):
        async def generate_image(self, request):
            called.append(request)
            return IMAGE

    call = CustomProvider.generate_image(Host("h"), ImageRequest(prompt="p"))
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert called == []


async def test_the_host_sees_a_copy_of_the_callers_context():
    class Host(CustomProvider):
        async def generate_image(self, request):
            seen = VAR.get()
            VAR.set("set by host")
            return IMAGE | {"metadata": seen}

    VAR.set("caller")
    result = await CustomProvider.generate_image(Host("h"), ImageRequest(prompt="p"))
    assert result.metadata == "caller"
    assert VAR.get() == "caller"


async def test_role_defaults_still_run_before_the_host():
    received = []

    class Host(CustomProvider):
        async def generate_image(self, request):
            received.append(request)
            return IMAGE

    await hooks.custom_generate_image_native(Host("h"), "p", True)
    (request,) = received
    assert (request["width"], request["num_images"], request["negative_prompt"]) == (512, 2, "generate_image")


async def test_answers_made_of_objects_read_through_their_attributes():
    from types import SimpleNamespace as NS

    media = {"url": "u", "media_type": {"type": "png"}, "metadata": None}
    answers = [
        NS(images=[NS(media=media, width=8)], timing={}, metadata={"seed": 1}),
        {"images": ({"media": media, "width": 8},), "timing": {}, "metadata": {"seed": 1}},
        {"metadata": {"seed": 1}, "timing": NS(), "images": [{"media": media}, NS(media=NS(**media), width=8)]},
    ]
    for answer in answers:
        class Host(CustomProvider):
            async def generate_image(self, request):
                return answer

        result = await CustomProvider.generate_image(Host("h"), ImageRequest(prompt="p"))
        assert (result.images[-1].width, result.images[-1].media.url, result.metadata) == (8, "u", {"seed": 1})
    assert answers[2]["images"][1].media.url == "u"  # the host's objects are read, not changed


VOICE = {"id": "v1", "name": "Ann", "provider": "p", "metadata": None}


def voice_host(list_answer=None, delete_answer=None):
    # (A host inheriting list_voices is left out: the hooks module has its own copy of the adapter, which does not
    # know the library's CustomProvider class.)
    class Host(CustomProvider):
        async def list_voices(self):
            if isinstance(list_answer, BaseException):
                raise list_answer
            return list_answer

        async def delete_voice(self, voice):
            return delete_answer

    return Host("h")


VOICE_HOSTS = [
    ("listed", voice_host(list_answer=[VOICE, VOICE])),
    ("list unreadable", voice_host(list_answer=VOICE)),
    ("list raises", voice_host(list_answer=KeyError("k"))),
    ("deleted", voice_host(delete_answer=True)),
    ("delete refused", voice_host(delete_answer=False)),
    ("delete answers an exception", voice_host(delete_answer=ValueError("still there"))),
]


@pytest.mark.parametrize("name,host", VOICE_HOSTS, ids=[h[0] for h in VOICE_HOSTS])
async def test_voice_calls_agree_with_the_native_route(name, host):
    from travik import VoiceHandle

    if name.startswith("list"):
        on_loop = await outcome(asyncio.wait_for(CustomProvider.list_voices(host), 10))
        native = await outcome(asyncio.wait_for(hooks.custom_list_voices_native(host), 10))
        if on_loop[0] == "ok":
            assert [v.id for v in on_loop[1]] == [v["id"] for v in json.loads(native[1])] == ["v1", "v1"]
            return
    else:
        on_loop = await outcome(CustomProvider.delete_voice(host, VoiceHandle(id="v", name="n", provider="p")))
        native = await outcome(hooks.custom_delete_voice_native(host, "v"))
    assert on_loop == native
