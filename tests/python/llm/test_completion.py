"""CompletionResponse and CompletionRequest: reading responses from what Python code returns (dicts, other
mappings, dataclasses), the response's attributes and dict-style access, the request's constructor, getters,
dict and JSON forms, and the reprs."""

import collections.abc
import dataclasses
import datetime
import json

import pytest

import _travik_testing as hooks
import travik
from travik import (
    ChatMessage,
    CompletionRequest,
    CompletionResponse,
    FinishReason,
    RequestTiming,
    ResponseFormat,
    TokenUsage,
    ToolCall,
    ToolDefinition,
)

EMPTY_RESPONSE = (
    'ok: {"content":null,"tool_calls":[],"reasoning":null,"citations":[],"artifacts":[],"usage":null,'
    '"model":"m","finish_reason":null,"cost":null,"timing":null,"images":[],"audio":[],"videos":[],'
    '"metadata":null}'
)


def response_with(**fields):
    """The written response {"model": "m", **fields}, for the keys that differ from EMPTY_RESPONSE."""
    text = EMPTY_RESPONSE
    for key, value in fields.items():
        text = text.replace(f'"{key}":{EMPTY_DEFAULTS[key]}', f'"{key}":{value}', 1)
    return text


EMPTY_DEFAULTS = {
    "content": "null", "tool_calls": "[]", "reasoning": "null", "citations": "[]", "artifacts": "[]",
    "usage": "null", "finish_reason": "null", "cost": "null", "timing": "null", "images": "[]",
    "audio": "[]", "videos": "[]", "metadata": "null",
}


class Lying(collections.abc.Mapping):
    """A mapping whose keys() repeats a key."""

    def __repr__(self):
        return "Lying()"

    def __getitem__(self, key):
        return "m"

    def __iter__(self):
        return iter(["model", "model"])

    def __len__(self):
        return 2

    def keys(self):
        return ["model", "model"]

    def values(self):
        return ["m", "m"]


class Broken(collections.abc.Mapping):
    def __repr__(self):
        return "Broken()"

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def keys(self):
        raise RuntimeError("no keys today")


class Index:
    def __repr__(self):
        return "Index()"

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __repr__(self):
        return "Floaty()"

    def __float__(self):
        return 2.5


@dataclasses.dataclass
class Reply:
    model: str
    content: str


@dataclasses.dataclass
class Call:
    id: str
    name: str
    arguments: object


RESPONSE_CASES = [
    ({"model": "m"}, EMPTY_RESPONSE),
    ({}, "missing field `model`"),
    ({"content": "hi"}, "missing field `model`"),
    ({"model": None}, "unexpected type: 'None' is not an instance of 'str'"),
    ({"model": 5}, "unexpected type: 'int' object is not an instance of 'str'"),
    ({"model": "m", "metadata_extra": {"a": 1}}, EMPTY_RESPONSE),
    ({"model": "m", 1: "x"}, "dict keys must have type str"),
    ({1: "x", "model": "m"}, "dict keys must have type str"),
    ([], "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (None, "unexpected type: 'None' is not an instance of 'Mapping'"),
    ("m", "unexpected type: 'str' object is not an instance of 'Mapping'"),
    (Lying(), "duplicate field `model`"),
    (Broken(), "RuntimeError: no keys today"),
    (Reply(model="m", content="hi"), response_with(content='"hi"')),
    ({"model": "m", "content": None, "finish_reason": "STOP"}, response_with(finish_reason='"STOP"')),
    # cost: float() conversion.
    ({"model": "m", "cost": 2}, response_with(cost="2.0")),
    ({"model": "m", "cost": Floaty()}, response_with(cost="2.5")),
    ({"model": "m", "cost": "2"}, "TypeError: must be real number, not str"),
    # Lists: list, tuple, any Sequence, set; None and mappings refused; a str is a sequence of characters.
    ({"model": "m", "tool_calls": ({"id": "a", "name": "f", "arguments": {}},)},
     response_with(tool_calls='[{"id":"a","name":"f","arguments":{}}]')),
    ({"model": "m", "tool_calls": {"x": 1}}, "unexpected type: 'dict' object is not an instance of 'Sequence'"),
    ({"model": "m", "tool_calls": frozenset()}, EMPTY_RESPONSE),
    ({"model": "m", "tool_calls": {"x"}}, "unexpected type: 'str' object is not an instance of 'Mapping'"),
    ({"model": "m", "tool_calls": None}, "unexpected type: 'None' is not an instance of 'Sequence'"),
    ({"model": "m", "tool_calls": ""}, EMPTY_RESPONSE),
    ({"model": "m", "tool_calls": "ab"}, "unexpected type: 'str' object is not an instance of 'Mapping'"),
    ({"model": "m", "citations": [{"url": "u"}]},
     response_with(citations='[{"url":"u","title":null,"snippet":null,"start":null,"end":null,'
                             '"document_id":null,"metadata":null}]')),
    ({"model": "m", "tool_calls": [None]}, "unexpected type: 'None' is not an instance of 'Mapping'"),
    # Nested records.
    ({"model": "m", "usage": {"prompt_tokens": 1, "completion_tokens": 2}}, "missing field `total_tokens`"),
    ({"model": "m", "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}},
     response_with(usage='{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,'
                         '"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0}')),
    ({"model": "m", "timing": {}}, response_with(timing='{"queue_ms":null,"execution_ms":null,"total_ms":null}')),
    ({"model": "m", "reasoning": None}, EMPTY_RESPONSE),
    ({"model": "m", "artifacts": [{"kind": "custom", "name": "chart", "content": "x"}]},
     response_with(artifacts='[{"kind":"custom","name":"chart","content":"x","metadata":null}]')),
    ({"model": "m", "artifacts": [{"kind": "nope"}]},
     "unknown variant `nope`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, `latex`, "
     "`json`, `custom`"),
    ({"model": "m", "artifacts": [{"content": "x"}]}, "missing field `kind`"),
    ({"model": "m", "images": [{"media": {"url": "u", "media_type": {"type": "png"}, "metadata": None},
                                "width": None, "height": 3}]},
     response_with(images='[{"media":{"url":"u","media_type":{"type":"png"},"metadata":null},"height":3}]')),
    ({"model": "m", "images": [{"width": 3}]}, "missing field `media`"),
    ({"model": "m", "metadata": {"b": 1, "a": 2}}, response_with(metadata='{"a":2,"b":1}')),
    ({"model": "m", "metadata": float("nan")}, EMPTY_RESPONSE),
    ({"model": "m", "metadata": {"when": datetime.datetime(2024, 1, 1)}}, "unsupported type datetime"),
]


@pytest.mark.parametrize("value,expected", RESPONSE_CASES, ids=[repr(c[0])[:60] for c in RESPONSE_CASES])
def test_response_reader(value, expected):
    assert hooks.read_response(value) == expected


TOOL_CALL_CASES = [
    ({"id": "c1", "name": "f", "arguments": {"b": [1], "a": None}},
     'ok: {"id":"c1","name":"f","arguments":{"a":null,"b":[1]}}'),
    ({"id": "c1", "name": "f", "arguments": '{"a": 1}'}, 'ok: {"id":"c1","name":"f","arguments":"{\\"a\\": 1}"}'),
    ({"id": "c1", "name": "f", "arguments": None}, 'ok: {"id":"c1","name":"f","arguments":null}'),
    ({"id": "c1", "name": "f", "arguments": {}, "type": "function"}, 'ok: {"id":"c1","name":"f","arguments":{}}'),
    ({"id": "c1", "name": "f"}, "missing field `arguments`"),
    ({"arguments": {}}, "missing field `id`"),
    ({"id": "c1", "name": "f", "arguments": {}, 1: 2}, "dict keys must have type str"),
    (Call(id="a", name="f", arguments=[1, 2]), 'ok: {"id":"a","name":"f","arguments":[1,2]}'),
    ({"id": "c1", "name": "f", "arguments": b"x"}, "invalid type: byte array, expected any valid JSON value"),
    ({"id": "c1", "name": "f", "arguments": 2**64}, "JSON number out of range"),
    ({"id": "c1", "name": "f", "arguments": 2**64 - 1}, 'ok: {"id":"c1","name":"f","arguments":18446744073709551615}'),
    ({"id": "c1", "name": "f", "arguments": -(2**63)}, 'ok: {"id":"c1","name":"f","arguments":-9223372036854775808}'),
    ({"id": "c1", "name": "f", "arguments": {1: "x"}}, "dict keys must have type str"),
    ({"id": "c1", "name": "f", "arguments": {"s": {3}, "t": (True, 1.5, float("-inf"))}},
     'ok: {"id":"c1","name":"f","arguments":{"s":[3],"t":[true,1.5,null]}}'),
    ({"id": "c1", "name": "f", "arguments": Call(id="x", name="y", arguments=None)},
     'ok: {"id":"c1","name":"f","arguments":{"arguments":null,"id":"x","name":"y"}}'),
]


@pytest.mark.parametrize("value,expected", TOOL_CALL_CASES, ids=[repr(c[0])[:60] for c in TOOL_CALL_CASES])
def test_tool_call_reader(value, expected):
    assert hooks.read_tool_call(value) == expected


def test_dataclass_field_missing_from_instance_dict():
    call = Call(id="a", name="f", arguments=1)
    del call.__dict__["name"]
    assert hooks.read_tool_call(call) == "KeyError: 'name'"


def test_a_bound_object_is_not_a_mapping():
    assert hooks.read_tool_call(object()) == "unexpected type: 'object' object is not an instance of 'Mapping'"
    assert hooks.read_tool_call(Index(1)) == "unexpected type: 'Index' object is not an instance of 'Mapping'"


# --- CompletionResponse objects ---------------------------------------------------------------------------

FULL = {
    "content": "Hi it's me",
    "tool_calls": [{"id": "c1", "name": "f", "arguments": {"b": 1, "a": [True, None]}}],
    "reasoning": {"text": "think", "signature": "sig", "redacted": False},
    "citations": [{"url": "u"}, {"url": "v", "title": "T", "start": 0, "end": 10, "metadata": {"k": 1}}],
    "artifacts": [{"kind": "svg", "content": "<svg/>"}, {"kind": "json", "content": {"a": [1]}}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "total_tokens": 15, "reasoning_tokens": 7},
    "model": "gpt-4o",
    "finish_reason": "end_turn",
    "cost": 0.25,
    "timing": {"total_ms": 1200},
    "images": [{"media": {"url": "https://x/i.png", "media_type": {"type": "png"}, "metadata": None}, "width": 64}],
    "audio": [{"media": {"base64": "AAAA", "media_type": {"type": "mp3"}, "metadata": None}, "channels": 2}],
    "videos": [],
    "metadata": {"b": 1, "a": 2},
}


def make(fields):
    return hooks.make_response(json.dumps(fields))


def test_response_attributes():
    r = make(FULL)
    assert (r.content, r.model, r.finish_reason, r.cost) == ("Hi it's me", "gpt-4o", "end_turn", 0.25)
    [call] = r.tool_calls
    assert (type(call), call.id, call.name, call.arguments) == (ToolCall, "c1", "f", {"a": [True, None], "b": 1})
    assert isinstance(r.usage, TokenUsage)
    assert (r.usage.prompt_tokens, r.usage.total_tokens, r.usage.reasoning_tokens, r.usage.audio_output_tokens) == (
        12, 15, 7, 0)
    assert isinstance(r.timing, RequestTiming) and (r.timing.queue_ms, r.timing.total_ms) == (None, 1200)
    assert [type(i).__name__ for i in r.images] == ["GeneratedImage"] and r.images[0].width == 64
    assert [type(a).__name__ for a in r.audio] == ["GeneratedAudio"] and r.audio[0].channels == 2
    assert r.videos == []
    assert list(r.metadata_extra) == ["a", "b"]
    assert (r.reasoning.text, r.reasoning.signature, r.reasoning.redacted) == ("think", "sig", False)
    assert [c.url for c in r.citations] == ["u", "v"] and r.citations[1].end == 10
    assert [a.kind for a in r.artifacts] == ["svg", "json"] and r.artifacts[1].content == {"a": [1]}


def test_response_without_optional_parts():
    r = make({"model": "m"})
    assert (r.content, r.finish_reason, r.usage, r.cost, r.timing, r.reasoning, r.metadata_extra) == (None,) * 7
    assert (r.tool_calls, r.images, r.audio, r.videos, r.citations, r.artifacts) == ([],) * 6
    assert r.finish_reason_normalized() is None
    assert repr(r) == "CompletionResponse(model='m', content='')"


def test_every_read_is_a_new_object():
    r = make(FULL)
    first, second = r.tool_calls, r.tool_calls
    assert first is not second and first[0] is not second[0]
    first.append("x")
    assert len(r.tool_calls) == 1
    assert r.metadata_extra is not r.metadata_extra and r["metadata"] == r.metadata_extra


def test_provider_metadata_never_unpickles():
    r = make({"model": "m", "metadata": {"__travik_pickled__": "gASVCAAAAAAAAACMBGV2aWyULg=="}})
    assert r.metadata_extra == {"__travik_pickled__": "gASVCAAAAAAAAACMBGV2aWyULg=="}


KEYS = ["content", "model", "finish_reason", "tool_calls", "usage", "cost", "timing", "images", "audio", "videos",
        "metadata", "reasoning", "citations", "artifacts"]


def test_dict_style_access():
    r = make(FULL)
    assert r.keys() == KEYS
    assert r["content"] == "Hi it's me" and r["model"] == "gpt-4o" and r["finish_reason"] == "end_turn"
    assert r["tool_calls"] == [{"arguments": {"a": [True, None], "b": 1}, "id": "c1", "name": "f"}]
    assert list(r["tool_calls"][0]) == ["arguments", "id", "name"]
    # Only the three classic counters, though the usage has reasoning tokens.
    assert list(r["usage"].items()) == [("completion_tokens", 3), ("prompt_tokens", 12), ("total_tokens", 15)]
    assert r.usage.reasoning_tokens == 7
    assert r["cost"] == 0.25
    assert isinstance(r["timing"], RequestTiming) and r["timing"].total_ms == 1200
    assert r["images"] == [{"media": {"media_type": {"type": "png"}, "metadata": None, "url": "https://x/i.png"},
                            "width": 64}]
    assert r["audio"] == [{"channels": 2, "media": {"base64": "AAAA", "media_type": {"type": "mp3"},
                                                    "metadata": None}}]
    assert r["videos"] == []
    assert list(r["metadata"]) == ["a", "b"]
    assert list(r["reasoning"].items()) == [("redacted", False), ("signature", "sig"), ("text", "think")]
    assert [list(c.items()) for c in r["citations"]] == [
        [("metadata", None), ("url", "u")],
        [("end", 10), ("metadata", {"k": 1}), ("start", 0), ("title", "T"), ("url", "v")],
    ]
    assert r["artifacts"] == [{"content": "<svg/>", "kind": "svg", "title": None},
                              {"content": {"a": [1]}, "kind": "json"}]
    as_dict = dict(r)
    assert list(as_dict) == KEYS and isinstance(as_dict["timing"], RequestTiming)


def test_dict_style_access_of_an_empty_response():
    r = make({"model": "m"})
    assert r.keys() == KEYS
    assert [r[k] for k in KEYS] == [None, "m", None, [], None, None, None, [], [], [], None, None, [], []]
    assert make({"model": "m", "reasoning": {"text": "t", "redacted": True, "effort": "high"}})["reasoning"] == {
        "effort": "high", "redacted": True, "text": "t"}


@pytest.mark.parametrize("key,error,text", [
    ("Content", KeyError, "'Content'"),
    ("metadata_extra", KeyError, "'metadata_extra'"),
    ("a\x00b", KeyError, "'a\\x00b'"),  # the whole key, past an embedded NUL
    (0, TypeError, "argument 'key': 'int' object is not an instance of 'str'"),
    (None, TypeError, "argument 'key': 'None' is not an instance of 'str'"),
])
def test_dict_style_access_errors(key, error, text):
    with pytest.raises(error) as raised:
        make({"model": "m"})[key]
    assert str(raised.value) == text
    if error is KeyError:
        assert raised.value.args == (key,)


@pytest.mark.parametrize("raw,kind,value", [
    ("STOP", "stop", "stop"),
    ("tool_use", "tool_calls", "tool_calls"),
    ("weird_reason", "other", "weird_reason"),
])
def test_finish_reason_normalized(raw, kind, value):
    r = make({"model": "m", "finish_reason": raw})
    normalized = r.finish_reason_normalized()
    assert isinstance(normalized, FinishReason) and (normalized.kind, normalized.value) == (kind, value)
    assert r.finish_reason == raw


def test_response_repr_keeps_texts_unescaped():
    r = make({"model": "gpt-4o", "content": "Hi it's me\n"})
    assert repr(r) == "CompletionResponse(model='gpt-4o', content='Hi it's me\n')"


def test_response_class_facts():
    r = make({"model": "m"})
    with pytest.raises(TypeError):
        CompletionResponse()
    with pytest.raises(TypeError):
        type("Sub", (CompletionResponse,), {})
    with pytest.raises(AttributeError):
        r.content = "x"
    with pytest.raises(AttributeError):
        r.anything = 1
    assert CompletionResponse.__module__ == "builtins"
    assert CompletionResponse.__doc__.startswith("The result of a chat completion.\n")
    assert CompletionResponse.citations.__doc__ == (
        "Web/document citations backing the model's statement (Perplexity,\nGemini grounding, Anthropic web search).")
    for name in KEYS[:10] + ["metadata_extra"]:  # only reasoning, citations and artifacts are documented
        assert getattr(CompletionResponse, name).__doc__ is None, name
    assert CompletionResponse.keys.__text_signature__ == "($self)"
    assert CompletionResponse.finish_reason_normalized.__text_signature__ == "($self)"
    # dict-style access only: no length, iteration or membership
    for protocol in (len, iter, lambda response: "content" in response):
        with pytest.raises(TypeError):
            protocol(r)
    with pytest.raises(TypeError, match=r"^'object' object is not an instance of 'CompletionResponse'$"):
        CompletionResponse.content.fget(object())
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'CompletionResponse'$"):
        CompletionResponse.model.fget(None)
    assert travik.CompletionResponse is CompletionResponse and "CompletionResponse" in travik.__all__


def test_a_response_object_is_not_read_as_a_mapping():
    assert hooks.read_response(make({"model": "m"})) == (
        "unexpected type: 'CompletionResponse' object is not an instance of 'Mapping'")


# --- CompletionRequest ------------------------------------------------------------------------------------

TOOL = ToolDefinition(name="get_weather", description="Weather", parameters={"type": "object"})


@pytest.mark.parametrize("kwargs,text", [
    ({"messages": []}, "CompletionRequest(messages=0, tools=0, temperature=None, max_tokens=None)"),
    ({"messages": [ChatMessage.user("hi")], "temperature": 0.0, "max_tokens": 100},
     "CompletionRequest(messages=1, tools=0, temperature=Some(0.0), max_tokens=Some(100))"),
    ({"messages": (ChatMessage.user("a"), ChatMessage.user("b")), "tools": [TOOL, TOOL], "temperature": 1},
     "CompletionRequest(messages=2, tools=2, temperature=Some(1.0), max_tokens=None)"),
    ({"messages": [], "tools": None, "temperature": 0.7, "max_tokens": 4294967295},
     "CompletionRequest(messages=0, tools=0, temperature=Some(0.7), max_tokens=Some(4294967295))"),
    ({"messages": [], "max_tokens": 0, "top_p": 0.9}, "CompletionRequest(messages=0, tools=0, temperature=None, "
                                                     "max_tokens=Some(0))"),
])
def test_request_repr(kwargs, text):
    assert repr(CompletionRequest(**kwargs)) == text


@pytest.mark.parametrize("kwargs,error,text", [
    ({}, TypeError, None),
    ({"messages": "hi"}, TypeError, "argument 'messages': "),
    ({"messages": [ChatMessage.user("a"), "b"]}, TypeError,
     "argument 'messages': 'str' object is not an instance of 'ChatMessage'"),
    ({"messages": None}, TypeError, "argument 'messages': "),
    ({"messages": [], "tools": "t"}, TypeError, "argument 'tools': "),
    ({"messages": [], "tools": [ChatMessage.user("a")]}, TypeError,
     "argument 'tools': 'ChatMessage' object is not an instance of 'ToolDefinition'"),
    ({"messages": [], "temperature": "hot"}, TypeError, "argument 'temperature': "),
    ({"messages": [], "top_p": []}, TypeError, "argument 'top_p': "),
    ({"messages": [], "max_tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"messages": [], "max_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
    ({"messages": [], "max_tokens": 1.5}, TypeError, "argument 'max_tokens': "),
    ({"messages": [], "model": 5}, TypeError, "argument 'model': "),
    ({"messages": [], "modalities": "text"}, TypeError, "argument 'modalities': Can't extract `str` to `Vec`"),
    ({"messages": [], "modalities": ["text", 1]}, TypeError, "argument 'modalities': "),
])
def test_request_argument_errors(kwargs, error, text):
    with pytest.raises(error) as raised:
        CompletionRequest(**kwargs)
    if text is not None:
        assert str(raised.value).startswith(text), str(raised.value)


def test_request_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        CompletionRequest([])


def test_request_getters():
    messages = [ChatMessage.system("be brief"), ChatMessage.user("hi")]
    request = CompletionRequest(messages=messages, tools=[TOOL], temperature=0.7, max_tokens=5, top_p=0.1,
                                response_format={"type": "json_object"}, model="gpt-4o",
                                modalities=("image", "text"))
    assert [(m.role, m.content) for m in request.messages] == [("system", "be brief"), ("user", "hi")]
    assert request.messages[0] is not messages[0]
    assert [(t.name, t.parameters) for t in request.tools] == [("get_weather", {"type": "object"})]
    # 32-bit floats come back widened.
    assert (request.temperature, request.top_p) == (0.699999988079071, 0.10000000149011612)
    assert (request.max_tokens, request.model, request.modalities) == (5, "gpt-4o", ["image", "text"])
    assert request.response_format == {"type": "json_object"}
    empty = CompletionRequest(messages=[])
    assert (empty.tools, empty.temperature, empty.max_tokens, empty.top_p, empty.model, empty.modalities,
            empty.response_format) == ([], None, None, None, None, None, None)
    with pytest.raises(AttributeError):
        request.model = "x"
    assert CompletionRequest.__text_signature__ == (
        "(*, messages, tools=None, temperature=None, max_tokens=None, top_p=None, response_format=None, model=None, "
        "modalities=None)")
    assert CompletionRequest.temperature.__doc__ == "Sampling temperature, if set."


def test_request_response_format_from_a_response_format_object():
    fmt = ResponseFormat.json_schema("Person", {"type": "object"}, True)
    request = CompletionRequest(messages=[], response_format=fmt.to_dict())
    assert request.response_format == fmt.to_dict()


REQUEST_FORMS = [
    ({"messages": []}, {"messages": [], "tools": []}, '{"messages":[],"tools":[]}'),
    ({"messages": [ChatMessage.user("hi")], "temperature": 0.7, "max_tokens": 100},
     {"messages": [{"role": "user", "content": "hi"}], "tools": [], "temperature": 0.699999988079071,
      "max_tokens": 100},
     '{"messages":[{"role":"user","content":"hi"}],"tools":[],"temperature":0.699999988079071,"max_tokens":100}'),
    ({"messages": [], "tools": [TOOL], "top_p": 1, "model": "m", "modalities": [],
      "response_format": {"type": "json_schema", "json_schema": {"name": "x"}}},
     {"messages": [], "tools": [{"name": "get_weather", "description": "Weather", "parameters": {"type": "object"}}],
      "top_p": 1.0, "response_format": {"json_schema": {"name": "x"}, "type": "json_schema"}, "model": "m",
      "modalities": []},
     '{"messages":[],"tools":[{"name":"get_weather","description":"Weather","parameters":{"type":"object"}}],'
     '"top_p":1.0,"response_format":{"json_schema":{"name":"x"},"type":"json_schema"},"model":"m","modalities":[]}'),
]


@pytest.mark.parametrize("kwargs,as_dict,as_json", REQUEST_FORMS)
def test_request_dict_and_json_forms(kwargs, as_dict, as_json):
    request = CompletionRequest(**kwargs)
    written = hooks.request_dict(request)
    assert written == as_dict
    assert json.dumps(list(written)) == json.dumps(list(as_dict))  # keys in field order
    assert hooks.request_json(request) == as_json


def test_request_round_trips_through_its_dict():
    request = CompletionRequest(messages=[ChatMessage.system("s"), ChatMessage.user("u")], tools=[TOOL],
                                temperature=0.25, max_tokens=7, model="m", modalities=["text"])
    first = hooks.request_dict(request)
    again = CompletionRequest(messages=request.messages, tools=request.tools, temperature=first["temperature"],
                              max_tokens=first["max_tokens"], model=first["model"], modalities=first["modalities"])
    assert hooks.request_dict(again) == first
    assert hooks.request_json(again) == hooks.request_json(request)


def test_serialize_modalities():
    assert hooks.request_modalities(CompletionRequest(messages=[])) == {"modalities": None}
    assert hooks.request_modalities(CompletionRequest(messages=[], modalities=[])) == {"modalities": []}
    assert hooks.request_modalities(CompletionRequest(messages=[], modalities=("image", "text"))) == {
        "modalities": ["image", "text"]}
