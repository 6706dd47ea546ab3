"""The value classes of the multimodal chat engine: its output records, its chat inputs and its chunk stream."""
import pathlib

import pytest

import travik
from travik import (ChatMessageInput, ChatRole, InferenceChunk, InferenceImage, InferenceImageSource,
                    InferenceResult, InferenceToolCall, InferenceUsage)

import _travik_testing as testing

VALUE_CLASSES = [InferenceUsage, InferenceToolCall, InferenceResult, InferenceChunk, ChatRole, ChatMessageInput,
                 InferenceImageSource, InferenceImage, travik.InferenceChunkStream]


@pytest.mark.parametrize("cls", VALUE_CLASSES)
def test_final_and_exported(cls):
    assert cls.__name__ in travik.__all__ and getattr(travik, cls.__name__) is cls
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_usage_counts_and_time():
    usage = InferenceUsage()
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.total_time_sec) == (0, 0, 0, 0.0)
    assert repr(usage) == "InferenceUsage(prompt=0, completion=0, total=0, time_sec=0)"
    assert InferenceUsage(prompt_tokens=3, completion_tokens=4).total_tokens == 0  # never computed
    assert InferenceUsage(prompt_tokens=4294967295).prompt_tokens == 4294967295
    assert InferenceUsage(completion_tokens=True).completion_tokens == 1
    tenth = InferenceUsage(total_time_sec=0.1)
    assert tenth.total_time_sec == 0.10000000149011612
    assert repr(tenth) == "InferenceUsage(prompt=0, completion=0, total=0, time_sec=0.1)"
    huge = InferenceUsage(total_time_sec=1e39)
    assert huge.total_time_sec == float("inf") and repr(huge).endswith("time_sec=inf)")
    assert repr(InferenceUsage(total_time_sec=2)).endswith("time_sec=2)")


@pytest.mark.parametrize("kwargs, error", [
    ({"prompt_tokens": 4294967296}, OverflowError),
    ({"total_tokens": -1}, OverflowError),
    ({"completion_tokens": 1.5}, TypeError),
    ({"total_time_sec": "1"}, TypeError),
    ({"tokens": 1}, TypeError),
])
def test_usage_refusals(kwargs, error):
    with pytest.raises(error):
        InferenceUsage(**kwargs)


def test_usage_positional_refused():
    with pytest.raises(TypeError):
        InferenceUsage(1)


def test_tool_call():
    call = InferenceToolCall(id='c"1', name="f", arguments="abc")
    assert (call.id, call.name, call.arguments) == ('c"1', "f", "abc")
    assert repr(call) == 'InferenceToolCall(id="c\\"1", name="f")'
    with pytest.raises(TypeError):
        InferenceToolCall(id="a", name="b")
    with pytest.raises(TypeError, match="argument 'name'"):
        InferenceToolCall(id="a", name=None, arguments="{}")


def test_result_defaults_and_fresh_reads():
    usage = InferenceUsage(prompt_tokens=1)
    result = InferenceResult(finish_reason="stop", model="m", usage=usage)
    assert result.content is None and result.reasoning_content is None and result.tool_calls == []
    assert repr(result) == 'InferenceResult(model="m", finish_reason="stop")'
    calls = (InferenceToolCall(id="1", name="f", arguments="{}"),)
    result = InferenceResult(finish_reason="tool_calls", model="m", usage=usage, content="c", tool_calls=calls)
    first, second = result.tool_calls, result.tool_calls
    assert first is not second and first[0] is not second[0]
    assert (first[0].id, first[0].name, first[0].arguments) == ("1", "f", "{}")
    first.append(1)
    assert len(result.tool_calls) == 1
    assert result.usage is not result.usage and result.usage.prompt_tokens == 1


@pytest.mark.parametrize("kwargs, argument", [
    ({"usage": None}, "usage"),
    ({"tool_calls": "abc"}, "tool_calls"),
    ({"tool_calls": [1]}, "tool_calls"),
    ({"content": 1}, "content"),
    ({"finish_reason": None}, "finish_reason"),
])
def test_result_refusals_name_the_argument(kwargs, argument):
    base = {"finish_reason": "stop", "model": "m", "usage": InferenceUsage()}
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        InferenceResult(**{**base, **kwargs})


def test_chunk():
    chunk = InferenceChunk()
    assert (chunk.delta, chunk.reasoning_delta, chunk.tool_calls, chunk.finish_reason) == (None, None, [], None)
    assert repr(chunk) == "InferenceChunk(delta=None, finish_reason=None)"
    assert repr(InferenceChunk(delta="Hi")) == 'InferenceChunk(delta=Some("Hi"), finish_reason=None)'
    assert str(InferenceChunk(finish_reason="stop")) == 'InferenceChunk(delta=None, finish_reason=Some("stop"))'
    with pytest.raises(AttributeError):
        chunk.delta = "x"


def test_chat_role():
    assert ChatRole.User == 1 and ChatRole.User == True  # noqa: E712
    assert ChatRole.User != "User" and not (ChatRole.User == "User")
    assert int(ChatRole.Tool) == 3 and int(ChatRole.System) == 0
    assert repr(ChatRole.Assistant) == "ChatRole.Assistant" and str(ChatRole.Assistant) == "ChatRole.Assistant"
    assert ChatRole.User is ChatRole.User
    with pytest.raises(TypeError):
        hash(ChatRole.User)
    with pytest.raises(TypeError):
        ChatRole.User < ChatRole.Tool  # noqa: B015
    with pytest.raises(TypeError):
        ChatRole()


def test_chat_message_input():
    message = ChatMessageInput(role=ChatRole.User, text="hi")
    assert not message.has_images() and message.images == [] and message.role is ChatRole.User
    assert repr(message) == "ChatMessageInput(role=User, text_len=2, images=0)"
    assert repr(ChatMessageInput.text_only(ChatRole.System, "é")) == "ChatMessageInput(role=System, text_len=2, images=0)"
    assert not ChatMessageInput.with_images(ChatRole.User, "x", []).has_images()
    image = InferenceImage.from_bytes(b"\x89PNG")
    message = ChatMessageInput.with_images(ChatRole.Tool, "x", [image, InferenceImage.from_path("a.png")])
    assert message.has_images() and repr(message) == "ChatMessageInput(role=Tool, text_len=1, images=2)"
    first, second = message.images, message.images
    assert first is not second and first[0] is not second[0]
    assert first[0].source.data == b"\x89PNG" and first[1].source.kind == "path"


@pytest.mark.parametrize("build, argument", [
    (lambda: ChatMessageInput.with_images(ChatRole.User, "x", None), "images"),
    (lambda: ChatMessageInput.with_images(ChatRole.User, "x", [InferenceImageSource.bytes(b"")]), "images"),
    (lambda: ChatMessageInput(role=ChatRole.User, text="x", images="ab"), "images"),
    (lambda: ChatMessageInput(role=1, text="x"), "role"),
    (lambda: ChatMessageInput.text_only(ChatRole.User, b"x"), "text"),
    (lambda: InferenceImage(source=b"x"), "source"),
    (lambda: InferenceImageSource.bytes("abc"), "data"),
    (lambda: InferenceImageSource.path(3), "path"),
])
def test_input_refusals_name_the_argument(build, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        build()


def test_image_sources():
    empty = InferenceImageSource.bytes(b"")
    assert (empty.kind, empty.data, empty.path_value) == ("bytes", b"", None)
    assert InferenceImageSource.bytes(bytearray(b"ab")).data == b"ab" and InferenceImageSource.bytes([1, 2]).data == b"\x01\x02"
    with pytest.raises(OverflowError):
        InferenceImageSource.bytes([256])
    for given in ["no/such/file.png", pathlib.Path("no/such/file.png"), b"no/such/file.png"]:
        source = InferenceImageSource.path(given)
        assert (source.kind, source.data) == ("path", None)
        assert source.path_value == pathlib.Path("no/such/file.png") and isinstance(source.path_value, pathlib.Path)
    assert repr(InferenceImageSource.path("x")) == "InferenceImageSource(kind=path)"
    image = InferenceImage.from_path("x.png")
    assert image.source.kind == "path" and repr(image) == "InferenceImage(source_kind=path)"
    assert InferenceImage(source=empty).source.kind == "bytes"
    with pytest.raises(TypeError):
        InferenceImage(empty)
    with pytest.raises(TypeError):
        InferenceImageSource()
    with pytest.raises(TypeError):
        travik.InferenceChunkStream()


async def test_chunk_stream_ends_and_stays_ended():
    stream = testing.inference_chunk_stream([("a", None), (None, "stop")])
    assert stream.__aiter__() is stream
    first = await stream.__anext__()
    assert isinstance(first, InferenceChunk) and first.delta == "a"
    assert (await stream.__anext__()).finish_reason == "stop"
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="stream exhausted"):
            await stream.__anext__()


async def test_chunk_stream_error_closes_it():
    stream = testing.inference_chunk_stream([("a", None)], error="boom")
    seen = []
    with pytest.raises(travik.MistralRsError) as raised:
        async for chunk in stream:
            seen.append(chunk.delta)
    assert seen == ["a"] and str(raised.value) == "mistral.rs inference failed: boom"
    assert isinstance(raised.value, travik.ProviderError)
    async for _ in stream:
        pytest.fail("a failed stream yields nothing more")


async def test_concurrent_pulls_each_get_one_chunk():
    import asyncio
    stream = testing.inference_chunk_stream([(str(i), None) for i in range(5)])
    pulls = [stream.__anext__() for _ in range(6)]
    results = await asyncio.gather(*pulls, return_exceptions=True)
    chunks = [r.delta for r in results if isinstance(r, InferenceChunk)]
    assert sorted(chunks) == ["0", "1", "2", "3", "4"]
    assert sum(isinstance(r, StopAsyncIteration) for r in results) == 1
