"""TokenUsage, RequestTiming, FinishReason and ResponseFormat: constructors, factories, getters, reprs,
argument errors, and the readers of usage and timing from Python values."""
import pytest

import _travik_testing as hooks
import travik
from travik import FinishReason, RequestTiming, ResponseFormat, TokenUsage

COUNTERS = [
    "prompt_tokens",
    "completion_tokens",
    "total_tokens",
    "reasoning_tokens",
    "cached_input_tokens",
    "audio_input_tokens",
    "audio_output_tokens",
]


def counters(usage):
    return [getattr(usage, name) for name in COUNTERS]


def test_token_usage_constructor_and_zero():
    for usage in (TokenUsage(), TokenUsage.zero()):
        assert counters(usage) == [0] * 7
        assert repr(usage) == "TokenUsage(prompt=0, completion=0, total=0, reasoning=0)"
    usage = TokenUsage(**{name: index + 1 for index, name in enumerate(COUNTERS)})
    assert counters(usage) == [1, 2, 3, 4, 5, 6, 7]
    # total_tokens is a counter of its own, never recomputed.
    assert TokenUsage(prompt_tokens=10, completion_tokens=5).total_tokens == 0
    assert repr(TokenUsage(prompt_tokens=12, completion_tokens=30, total_tokens=42)) == (
        "TokenUsage(prompt=12, completion=30, total=42, reasoning=0)"
    )
    assert TokenUsage.__text_signature__ == (
        "(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
        "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)"
    )
    assert TokenUsage.__doc__.startswith("Token usage statistics for a completion request.")


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"prompt_tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"total_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
        ({"audio_output_tokens": 2**70}, OverflowError, None),
        ({"completion_tokens": "3"}, TypeError, "argument 'completion_tokens'"),
        ({"reasoning_tokens": 1.5}, TypeError, "argument 'reasoning_tokens'"),
        ({"unknown": 1}, TypeError, None),
    ],
)
def test_token_usage_argument_errors(kwargs, error, text):
    with pytest.raises(error) as caught:
        TokenUsage(**kwargs)
    if text is not None:
        assert text in str(caught.value)


def test_token_usage_is_keyword_only_and_immutable():
    with pytest.raises(TypeError):
        TokenUsage(1)
    usage = TokenUsage(prompt_tokens=1)
    with pytest.raises(AttributeError):
        usage.prompt_tokens = 2
    with pytest.raises(TypeError):

        class Sub(TokenUsage):  # noqa: F841
            pass


def test_token_usage_add_saturates_and_returns_new():
    a = TokenUsage(prompt_tokens=4294967295, completion_tokens=2, audio_input_tokens=7)
    b = TokenUsage(prompt_tokens=1, completion_tokens=3, cached_input_tokens=4)
    total = a.add(b)
    assert counters(total) == [4294967295, 5, 0, 0, 4, 7, 0]
    assert counters(a) == [4294967295, 2, 0, 0, 0, 7, 0]
    assert total is not a and total is not b
    with pytest.raises(TypeError, match=r"^argument 'other': 'int' object is not an instance of 'TokenUsage'$"):
        a.add(3)
    with pytest.raises(TypeError, match=r"^argument 'other': 'None' is not an instance of 'TokenUsage'$"):
        a.add(None)


def test_request_timing_getters_and_repr():
    timing = hooks.make_request_timing(None, None, 5)
    assert (timing.queue_ms, timing.execution_ms, timing.total_ms) == (None, None, 5)
    assert repr(timing) == "RequestTiming(queue_ms=None, execution_ms=None, total_ms=Some(5))"
    timing = hooks.make_request_timing(1, 830, 912)
    assert repr(timing) == "RequestTiming(queue_ms=Some(1), execution_ms=Some(830), total_ms=Some(912))"
    with pytest.raises(TypeError):
        RequestTiming()
    assert RequestTiming.__doc__ == "Breakdown of request timing (queue, execution, total) in milliseconds."


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ({}, '{"queue_ms":null,"execution_ms":null,"total_ms":null}'),
        ({"total_ms": 1200, "other": object()}, '{"queue_ms":null,"execution_ms":null,"total_ms":1200}'),
        ({"queue_ms": True, "execution_ms": None}, '{"queue_ms":1,"execution_ms":null,"total_ms":null}'),
        ({"total_ms": -1}, "OverflowError: can't convert negative int to unsigned"),
        ({"total_ms": 1.5}, "TypeError: 'float' object cannot be interpreted as an integer"),
        ([1, 2, 3], "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ],
)
def test_request_timing_read_from_python_values(value, expected):
    try:
        got = hooks.read_timing(value)
    except ValueError as error:
        got = str(error)
    assert got == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (
            {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
            '{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,'
            '"cached_input_tokens":0,"audio_input_tokens":0,"audio_output_tokens":0}',
        ),
        ({"prompt_tokens": 1, "completion_tokens": 2}, "missing field `total_tokens`"),
        (
            {"prompt_tokens": -1, "completion_tokens": 2, "total_tokens": 3},
            "OverflowError: out of range integral type conversion attempted",
        ),
        (
            {"prompt_tokens": 4294967296, "completion_tokens": 2, "total_tokens": 3},
            "OverflowError: out of range integral type conversion attempted",
        ),
        (
            {"prompt_tokens": 1.0, "completion_tokens": 2, "total_tokens": 3},
            "TypeError: 'float' object cannot be interpreted as an integer",
        ),
        ({"prompt_tokens": 1, 2: 3}, "dict keys must have type str"),
    ],
)
def test_usage_read_from_python_values(value, expected):
    try:
        got = hooks.read_usage(value)
    except ValueError as error:
        got = str(error)
    assert got == expected


def test_usage_object_is_not_a_mapping():
    with pytest.raises(ValueError, match=r"^unexpected type: 'TokenUsage' object is not an instance of 'Mapping'$"):
        hooks.read_usage(TokenUsage())


@pytest.mark.parametrize(
    "text, kind, value",
    [
        ("STOP", "stop", "stop"),
        ("End_Turn", "end_turn", "end_turn"),
        ("TOOL_USE", "tool_calls", "tool_calls"),
        ("FUNCTION_CALL", "tool_calls", "tool_calls"),
        ("RECITATION", "safety", "safety"),
        ("MAX_TOKENS", "max_tokens", "max_tokens"),
        ("length", "length", "length"),
        ("content_filter", "content_filter", "content_filter"),
        ("stop_sequence", "stop_sequence", "stop_sequence"),
        ("error", "error", "error"),
        ("Cancelled", "other", "cancelled"),
        ("", "other", ""),
        (" stop", "other", " stop"),
        ("Stop ", "other", "stop "),
    ],
)
def test_finish_reason_mapping(text, kind, value):
    reason = FinishReason.from_provider_string(text)
    assert (reason.kind, reason.value) == (kind, value)


def test_finish_reason_repr_equality_and_hashing():
    assert repr(FinishReason.from_provider_string("STOP")) == 'FinishReason(kind="stop", value="stop")'
    assert repr(FinishReason.from_provider_string('Say "hi"')) == 'FinishReason(kind="other", value="say \\"hi\\"")'
    assert FinishReason.from_provider_string("STOP") == FinishReason.from_provider_string("stop")
    assert FinishReason.from_provider_string("a") != FinishReason.from_provider_string("b")
    assert FinishReason.from_provider_string("stop") != "stop"
    with pytest.raises(TypeError):
        {FinishReason.from_provider_string("stop")}
    with pytest.raises(TypeError):
        FinishReason.from_provider_string("a") < FinishReason.from_provider_string("b")
    with pytest.raises(TypeError):
        FinishReason()
    with pytest.raises(TypeError, match="argument 's'"):
        FinishReason.from_provider_string(1)
    assert FinishReason.from_provider_string.__doc__.splitlines()[-1] == (
        "Build a [`FinishReason`] from a raw provider string."
    )


def test_response_format_factories_and_dicts():
    text = ResponseFormat.text()
    assert (text.kind, text.schema_name, text.schema, text.strict) == ("text", None, None, False)
    assert text.to_dict() == {"type": "text"}
    obj = ResponseFormat.json_object()
    assert repr(obj) == 'ResponseFormat(kind="json_object")'
    assert obj.to_dict() == {"type": "json_object"}
    schema = {"type": "object", "properties": {"name": {"type": "string"}}}
    person = ResponseFormat.json_schema("Person", schema)
    assert (person.kind, person.schema_name, person.schema, person.strict) == ("json_schema", "Person", schema, True)
    as_dict = person.to_dict()
    assert list(as_dict) == ["name", "schema", "strict", "type"]
    assert as_dict == {"name": "Person", "schema": schema, "strict": True, "type": "json_schema"}
    assert person.to_dict() is not as_dict
    assert ResponseFormat.json_schema("P", [1], strict=False).to_dict()["strict"] is False
    assert repr(person) == 'ResponseFormat(kind="json_schema")'
    with pytest.raises(TypeError):
        ResponseFormat()


@pytest.mark.parametrize(
    "args, kwargs, argument",
    [
        ((1, {}), {}, "name"),
        (("n", {}), {"strict": 1}, "strict"),
        (("n", {}), {"strict": None}, "strict"),
    ],
)
def test_response_format_argument_errors(args, kwargs, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        ResponseFormat.json_schema(*args, **kwargs)


@pytest.mark.parametrize(
    "member, doc",
    [
        (FinishReason.kind, 'Canonical category.\n\nOne of "stop", "length", "tool_calls", "content_filter", '
                            '"safety", "end_turn",\n"stop_sequence", "max_tokens", "error" or "other".'),
        (FinishReason.value, "The raw provider string.\n\nFor canonical variants this equals ``kind``; for "
                             "``other`` it returns the string the provider sent."),
        (ResponseFormat.kind, 'Discriminator.\n\nOne of "text", "json_object" or "json_schema".'),
    ],
    ids=["FinishReason.kind", "FinishReason.value", "ResponseFormat.kind"],
)
def test_attribute_docstrings(member, doc):
    assert member.__doc__ == doc


@pytest.mark.parametrize(
    "method, text_signature",
    [
        (FinishReason.from_provider_string, "(s)"),
        (ResponseFormat.text, "()"),
        (ResponseFormat.json_object, "()"),
        (ResponseFormat.json_schema, "(name, schema, strict=True)"),
        (ResponseFormat.to_dict, "($self)"),
        (TokenUsage.zero, "()"),
        (TokenUsage.add, "($self, other)"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_method_signature_lines(method, text_signature):
    assert method.__text_signature__ == text_signature


def test_classes_are_exported():
    for name in ("TokenUsage", "RequestTiming", "FinishReason", "ResponseFormat"):
        assert name in travik.__all__
        assert getattr(travik, name).__module__ == "builtins"
