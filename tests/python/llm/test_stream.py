"""Stream chunks as Python receives them (plain dicts), the StreamChunk value class, and the two stream events."""

import json

import pytest

import _travik_testing as hooks
import travik
from travik import StreamChunk, StreamChunkEvent, StreamCompleteEvent, TokenUsage, ToolCall


def chunk_dict(**fields):
    return hooks.chunk_dict(json.dumps(fields))


CHUNK_DICTS = [
    ({"delta": "Hel"}, [("delta", "Hel"), ("tool_calls", []), ("citations", []), ("artifacts", [])]),
    ({"finish_reason": "stop"}, [("tool_calls", []), ("finish_reason", "stop"), ("citations", []), ("artifacts", [])]),
    ({"delta": "", "reasoning_delta": "hmm", "finish_reason": "length"},
     [("delta", ""), ("tool_calls", []), ("finish_reason", "length"), ("reasoning_delta", "hmm"), ("citations", []),
      ("artifacts", [])]),
    ({"tool_calls": [{"id": "c1", "name": "f", "arguments": {"b": 1, "a": 2}}]},
     [("tool_calls", [{"id": "c1", "name": "f", "arguments": {"a": 2, "b": 1}}]), ("citations", []),
      ("artifacts", [])]),
]


@pytest.mark.parametrize("fields,items", CHUNK_DICTS, ids=[json.dumps(c[0]) for c in CHUNK_DICTS])
def test_chunk_dict_keys_and_order(fields, items):
    assert list(chunk_dict(**fields).items()) == items


# Every length around the word sizes the texts are copied in, ASCII or not, and the texts the interpreter shares.
CHUNK_TEXTS = ["", "a", "\0", "a\0b", "é", "日本", "x" * 300, "y" * 299 + "🙂"] + [
    text for size in (2, 3, 4, 7, 8, 9, 15, 16, 17, 20) for text in ("a" * size, "é" + "a" * (size - 1),
                                                                     "a" * (size - 1) + "é")]


@pytest.mark.parametrize("text", CHUNK_TEXTS, ids=repr)
def test_chunk_dict_texts_are_exact(text):
    chunk = chunk_dict(delta=text, finish_reason=text, reasoning_delta=text)
    for key in ("delta", "finish_reason", "reasoning_delta"):
        assert type(chunk[key]) is str and chunk[key] == text, key


def test_chunk_dict_citations_leave_out_what_is_absent():
    [bare, full] = chunk_dict(citations=[
        {"url": "u"},
        {"url": "v", "title": "T", "snippet": "S", "start": 0, "end": 10, "document_id": "d", "metadata": {"k": [1]}},
    ])["citations"]
    assert list(bare.items()) == [("url", "u"), ("metadata", None)]
    assert list(full.items()) == [("url", "v"), ("title", "T"), ("snippet", "S"), ("start", 0), ("end", 10),
                                  ("document_id", "d"), ("metadata", {"k": [1]})]


ARTIFACT_DICTS = [
    ({"kind": "svg", "content": "<svg/>"}, [("kind", "svg"), ("content", "<svg/>"), ("title", None)]),
    ({"kind": "code_block", "content": "x = 1", "language": "py"},
     [("kind", "code_block"), ("language", "py"), ("content", "x = 1"), ("filename", None)]),
    ({"kind": "markdown", "content": "# T"}, [("kind", "markdown"), ("content", "# T")]),
    ({"kind": "latex", "content": "x^2"}, [("kind", "latex"), ("content", "x^2")]),
    ({"kind": "json", "content": {"b": [1], "a": None}}, [("kind", "json"), ("content", {"a": None, "b": [1]})]),
    ({"kind": "custom", "name": "chart", "content": "data"},
     [("kind", "custom"), ("name", "chart"), ("content", "data"), ("metadata", None)]),
]


@pytest.mark.parametrize("artifact,items", ARTIFACT_DICTS, ids=[a[0]["kind"] for a in ARTIFACT_DICTS])
def test_chunk_dict_artifacts(artifact, items):
    [written] = chunk_dict(artifacts=[artifact])["artifacts"]
    assert list(written.items()) == items


def test_chunk_dict_leaves_markers_alone():
    marker = {"__travik_session_ref__": "00000000-0000-4000-8000-000000000000"}
    d = chunk_dict(tool_calls=[{"id": "c", "name": "f", "arguments": marker}],
                   citations=[{"url": "u", "metadata": marker}],
                   artifacts=[{"kind": "json", "content": marker}])
    assert d["tool_calls"][0]["arguments"] == marker
    assert d["citations"][0]["metadata"] == marker
    assert d["artifacts"][0]["content"] == marker


# --- StreamChunk ------------------------------------------------------------------------------------------


def test_empty_chunk():
    chunk = StreamChunk()
    assert (chunk.delta, chunk.finish_reason, chunk.reasoning_delta) == (None, None, None)
    assert (chunk.tool_calls, chunk.citations, chunk.artifacts) == ([], [], [])
    assert repr(chunk) == "StreamChunk(delta=None, finish_reason=None)"
    assert hooks.chunk_object_dict(chunk) == {"tool_calls": [], "citations": [], "artifacts": []}


@pytest.mark.parametrize("kwargs,text", [
    ({"delta": "Hel"}, 'StreamChunk(delta=Some("Hel"), finish_reason=None)'),
    ({"delta": "a\nb\t\"c\""}, 'StreamChunk(delta=Some("a\\nb\\t\\"c\\""), finish_reason=None)'),
    ({"finish_reason": "STOP"}, 'StreamChunk(delta=None, finish_reason=Some("STOP"))'),
    ({"delta": "\x1b", "reasoning_delta": "r"}, 'StreamChunk(delta=Some("\\u{1b}"), finish_reason=None)'),
])
def test_chunk_repr(kwargs, text):
    assert repr(StreamChunk(**kwargs)) == text


def test_chunk_tool_calls_are_copied():
    call = ToolCall(id="c1", name="f", arguments={"a": 1})
    chunk = StreamChunk(delta="x", tool_calls=(call,), finish_reason="tool_calls", reasoning_delta="why")
    [copy] = chunk.tool_calls
    assert copy is not call and (copy.id, copy.name, copy.arguments) == ("c1", "f", {"a": 1})
    assert chunk.tool_calls[0] is not chunk.tool_calls[0]
    assert (chunk.finish_reason, chunk.reasoning_delta) == ("tool_calls", "why")
    assert list(hooks.chunk_object_dict(chunk).items()) == [
        ("delta", "x"), ("tool_calls", [{"id": "c1", "name": "f", "arguments": {"a": 1}}]),
        ("finish_reason", "tool_calls"), ("reasoning_delta", "why"), ("citations", []), ("artifacts", [])]


@pytest.mark.parametrize("kwargs,prefix", [
    ({"delta": 1}, "argument 'delta': "),
    ({"tool_calls": "c"}, "argument 'tool_calls': "),
    ({"tool_calls": [object()]}, "argument 'tool_calls': 'object' object is not an instance of 'ToolCall'"),
    ({"finish_reason": b"stop"}, "argument 'finish_reason': "),
    ({"reasoning_delta": 0.5}, "argument 'reasoning_delta': "),
])
def test_chunk_argument_errors(kwargs, prefix):
    with pytest.raises(TypeError) as raised:
        StreamChunk(**kwargs)
    assert str(raised.value).startswith(prefix), str(raised.value)


def test_chunk_class_facts():
    with pytest.raises(TypeError):
        StreamChunk("Hel")
    with pytest.raises(AttributeError):
        StreamChunk().delta = "x"
    with pytest.raises(TypeError):
        type("Sub", (StreamChunk,), {})
    assert StreamChunk.__text_signature__ == "(*, delta=None, tool_calls=None, finish_reason=None, reasoning_delta=None)"
    assert StreamChunk.__doc__.startswith("A single chunk from a streaming completion response.")
    assert StreamChunk.delta.__doc__ == "Incremental text content from this chunk, if any."
    assert StreamChunk.__module__ == "builtins"
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'StreamChunk'$"):
        StreamChunk.delta.fget(None)


# --- Stream events ----------------------------------------------------------------------------------------


def test_chunk_event():
    event = StreamChunkEvent(delta="Hel", model="gpt-4o")
    assert (event.delta, event.model, event.finish_reason) == ("Hel", "gpt-4o", None)
    assert repr(event) == 'StreamChunkEvent(model="gpt-4o", delta="Hel")'
    done = StreamChunkEvent(delta="", model="m\n", finish_reason="stop")
    assert done.finish_reason == "stop" and repr(done) == 'StreamChunkEvent(model="m\\n", delta="")'
    assert StreamChunkEvent.__text_signature__ == "(*, delta, model, finish_reason=None)"


def test_complete_event():
    event = StreamCompleteEvent(full_text="Hello", model="gpt-4o")
    assert (event.full_text, event.model, event.usage) == ("Hello", "gpt-4o", None)
    assert repr(event) == 'StreamCompleteEvent(model="gpt-4o", full_text_len=5)'
    usage = TokenUsage(prompt_tokens=3, completion_tokens=2, total_tokens=5)
    with_usage = StreamCompleteEvent(full_text="\u00e9\u00e9\u00e9", model="m", usage=usage)
    assert repr(with_usage) == 'StreamCompleteEvent(model="m", full_text_len=6)'
    assert with_usage.usage is not usage and with_usage.usage.total_tokens == 5
    assert StreamCompleteEvent.__text_signature__ == "(*, full_text, model, usage=None)"


@pytest.mark.parametrize("make,names", [
    (lambda: StreamChunkEvent(delta="x"), "model"),
    (lambda: StreamChunkEvent(model="m"), "delta"),
    (lambda: StreamCompleteEvent(model="m"), "full_text"),
    (lambda: StreamChunkEvent(delta=1, model="m"), "argument 'delta': "),
    (lambda: StreamChunkEvent(delta="x", model=None), "argument 'model': "),
    (lambda: StreamCompleteEvent(full_text="x", model="m", usage={}), "argument 'usage': 'dict' object is not an "
                                                                      "instance of 'TokenUsage'"),
])
def test_event_argument_errors(make, names):
    with pytest.raises(TypeError) as raised:
        make()
    assert names in str(raised.value)


def test_stream_classes_are_exported():
    for name in ("StreamChunk", "StreamChunkEvent", "StreamCompleteEvent"):
        assert name in travik.__all__ and getattr(travik, name).__module__ == "builtins"
