"""Reading records from the Python values that subclasses, middleware and Python providers return: the record
rule (dicts, other mappings, dataclasses), the value rules and the readers' exact texts."""

import collections.abc
import dataclasses
import datetime

import pytest

import _travik_testing as t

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
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def keys(self):
        raise RuntimeError("no keys today")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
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
    ({"model": "m", "artifacts": [["svg", "x", None]]},
     "unexpected type: 'list' object is not an instance of 'Mapping'"),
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
    assert t.read_response(value) == expected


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
    assert t.read_tool_call(value) == expected


def test_dataclass_field_missing_from_instance_dict():
    call = Call(id="a", name="f", arguments=1)
    del call.__dict__["name"]
    assert t.read_tool_call(call) == "KeyError: 'name'"


def test_a_bound_object_is_not_a_mapping():
    assert t.read_tool_call(object()) == "unexpected type: 'object' object is not an instance of 'Mapping'"
    assert t.read_tool_call(Index(1)) == "unexpected type: 'Index' object is not an instance of 'Mapping'"


CITATION_CASES = [
    ({"url": "u"}, 'ok: {"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,'
                   '"metadata":null}'),
    ({"title": "t"}, "missing field `url`"),
    ({"url": "u", "start": 3, "end": True}, 'ok: {"url":"u","title":null,"snippet":null,"start":3,"end":1,'
                                             '"document_id":null,"metadata":null}'),
    ({"url": "u", "start": Index(7)}, 'ok: {"url":"u","title":null,"snippet":null,"start":7,"end":null,'
                                      '"document_id":null,"metadata":null}'),
    ({"url": "u", "start": -1}, "OverflowError: can't convert negative int to unsigned"),
    ({"url": "u", "start": 1.5}, "TypeError: 'float' object cannot be interpreted as an integer"),
    ({"url": "u", "title": 3}, "unexpected type: 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("value,expected", CITATION_CASES, ids=[repr(c[0])[:60] for c in CITATION_CASES])
def test_citation_reader(value, expected):
    assert t.read_citation(value) == expected


REASONING_CASES = [
    (None, "ok: null"),
    ({"text": "t"}, "missing field `redacted`"),
    ({}, "missing field `text`"),
    ({"text": "t", "redacted": None}, 'ok: {"text":"t","signature":null,"redacted":false,"effort":null}'),
    ({"text": "t", "redacted": "no"}, 'ok: {"text":"t","signature":null,"redacted":true,"effort":null}'),
    ({"text": "t", "redacted": 0, "effort": "high"},
     'ok: {"text":"t","signature":null,"redacted":false,"effort":"high"}'),
]


@pytest.mark.parametrize("value,expected", REASONING_CASES, ids=[repr(c[0]) for c in REASONING_CASES])
def test_reasoning_reader(value, expected):
    assert t.read_reasoning(value) == expected


def test_timing_reader():
    assert t.read_timing(None) == "ok: null"
    assert t.read_timing({}) == 'ok: {"queue_ms":null,"execution_ms":null,"total_ms":null}'
    assert t.read_timing({"total_ms": 1200}) == 'ok: {"queue_ms":null,"execution_ms":null,"total_ms":1200}'


USAGE_CASES = [
    (None, "ok: null"),
    ({"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3, "reasoning_tokens": 4,
      "cached_input_tokens": 5, "audio_input_tokens": 6, "audio_output_tokens": 7},
     'ok: {"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":4,'
     '"cached_input_tokens":5,"audio_input_tokens":6,"audio_output_tokens":7}'),
    ({"prompt_tokens": 4294967295, "completion_tokens": True, "total_tokens": 0},
     'ok: {"prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":0,"reasoning_tokens":0,'
     '"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0}'),
    ({"prompt_tokens": -1, "completion_tokens": 0, "total_tokens": 0},
     "OverflowError: out of range integral type conversion attempted"),
    ({"prompt_tokens": 4294967296, "completion_tokens": 0, "total_tokens": 0},
     "OverflowError: out of range integral type conversion attempted"),
    ({"prompt_tokens": 1.0, "completion_tokens": 0, "total_tokens": 0},
     "TypeError: 'float' object cannot be interpreted as an integer"),
    ([1, 2, 3], "unexpected type: 'list' object is not an instance of 'Mapping'"),
]


@pytest.mark.parametrize("value,expected", USAGE_CASES, ids=[repr(c[0])[:60] for c in USAGE_CASES])
def test_usage_reader(value, expected):
    assert t.read_usage(value) == expected


def test_json_rule():
    assert t.reader_json({"b": 1, "a": [1, 2.5]}) == 'ok: {"a":[1,2.5],"b":1}'
    assert t.reader_json(bytearray(b"x")) == "invalid type: byte array, expected any valid JSON value"
    assert t.reader_json(object()) == "unsupported type object"
    assert t.reader_json(2**63) == "ok: 9223372036854775808"
    assert t.reader_json(-(2**63) - 1) == "JSON number out of range"
    assert t.reader_json(collections.OrderedDict([("z", 1), ("a", 2)])) == 'ok: {"a":2,"z":1}'
    deep = []
    for _ in range(200):
        deep = [deep]
    assert t.reader_json(deep) == "recursion limit exceeded"
