"""ToolDefinition, ToolCall, ToolOutput and LlmPayload."""
import json

import pytest

import _travik_testing as hooks
from travik import LlmPayload, ToolCall, ToolDefinition, ToolOutput


def test_shells():
    assert ToolDefinition.__text_signature__ == "(*, name, description, parameters)"
    assert ToolCall.__text_signature__ == "(*, id, name, arguments)"
    assert ToolOutput.__text_signature__ == "(data, llm_override=None)"
    assert ToolCall.__doc__.startswith("A tool invocation requested by the model.")
    assert LlmPayload.__doc__.startswith("Provider-aware override for what the LLM sees as a tool result.")
    with pytest.raises(TypeError):
        LlmPayload()
    with pytest.raises(TypeError):
        type("Sub", (ToolCall,), {})
    call = ToolCall(id="c", name="f", arguments={})
    with pytest.raises(AttributeError):
        call.name = "g"


@pytest.mark.parametrize("parameters", [{"type": "object", "properties": {"q": {"type": "string"}}}, [1, "x"], "s", None])
def test_tool_definition(parameters):
    definition = ToolDefinition(name="search", description='Find "it"', parameters=parameters)
    assert (definition.name, definition.description, definition.parameters) == ("search", 'Find "it"', parameters)
    assert repr(definition) == 'ToolDefinition(name="search", description="Find \\"it\\"")'
    if isinstance(parameters, (dict, list)):
        assert definition.parameters is not definition.parameters


def test_tool_call():
    arguments = {"b": 1, "a": [True, None, 1.5]}
    call = ToolCall(id="c1", name="f", arguments=arguments)
    assert (call.id, call.name, call.arguments) == ("c1", "f", arguments)
    assert list(call.arguments) == ["a", "b"]  # held as a JSON value: keys sorted
    assert call.arguments is not call.arguments
    assert repr(call) == 'ToolCall(id="c1", name="f")'
    # A JSON text stays a string value.
    assert ToolCall(id="c", name="f", arguments='{"a": 1}').arguments == '{"a": 1}'
    # Provider data never unpickles: the marker comes back as a plain one-key dict.
    marker = {"__travik_pickled__": "gASVAAAAAAAAAACMAm9zlC4="}
    assert ToolCall(id="c", name="f", arguments=marker).arguments == marker


def test_tool_output():
    plain = ToolOutput("done")
    assert (plain.data, plain.llm_override, repr(plain)) == ("done", None, "ToolOutput(data=...)")
    with_override = ToolOutput(data={"k": [1]}, llm_override=LlmPayload.text("t"))
    assert with_override.data == {"k": [1]}
    assert with_override.llm_override.kind == "text"
    assert with_override.llm_override is not with_override.llm_override
    assert repr(with_override) == "ToolOutput(data=..., llm_override=...)"
    assert ToolOutput(None).data is None


@pytest.mark.parametrize(
    "payload, kind, text_value, value, provider, text",
    [
        (LlmPayload.text('a "b"'), "text", 'a "b"', None, None, 'LlmPayload.text("a \\"b\\"")'),
        (LlmPayload.json({"x": 1}), "json", None, {"x": 1}, None, "LlmPayload.json(...)"),
        (LlmPayload.json(None), "json", None, None, None, "LlmPayload.json(...)"),
        (LlmPayload.provider_raw(provider="openai_compat", value=[1]), "provider_raw", None, [1], "openai_compat",
         "LlmPayload.provider_raw(provider='openai_compat', ...)"),
        (LlmPayload.provider_raw(provider="anthropic", value={"type": "text"}), "provider_raw", None,
         {"type": "text"}, "anthropic", "LlmPayload.provider_raw(provider='anthropic', ...)"),
        # parts payloads come only from the library
        (hooks.message_object("payload", '{"kind":"parts","parts":[{"type":"text","text":"a"},'
                                         '{"type":"image","source":{"type":"url","url":"u"}}]}'),
         "parts", None, None, None, "LlmPayload.parts(<2 parts>)"),
    ],
)
def test_llm_payload(payload, kind, text_value, value, provider, text):
    assert (payload.kind, payload.text_value, payload.value, payload.provider) == (kind, text_value, value, provider)
    assert repr(payload) == text


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: LlmPayload.provider_raw(provider="OpenAI", value=1), ValueError,
         "unknown provider: 'OpenAI' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)"),
        # The provider is checked before the value is converted.
        (lambda: LlmPayload.provider_raw(provider="groq", value=object()), ValueError,
         "unknown provider: 'groq' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, fal)"),
        (lambda: LlmPayload.provider_raw(provider=1, value=1), TypeError,
         "argument 'provider': 'int' object is not an instance of 'str'"),
        (lambda: LlmPayload.text(None), TypeError, "argument 'text': 'None' is not an instance of 'str'"),
        (lambda: ToolCall(id=1, name="f", arguments={}), TypeError,
         "argument 'id': 'int' object is not an instance of 'str'"),
        (lambda: ToolDefinition(name="n", description=None, parameters={}), TypeError,
         "argument 'description': 'None' is not an instance of 'str'"),
        # The override is checked before `data` is converted.
        (lambda: ToolOutput(object(), llm_override="t"), TypeError,
         "argument 'llm_override': 'str' object is not an instance of 'LlmPayload'"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_unconvertible_values_fail_with_the_conversion_error():
    with pytest.raises(TypeError):
        ToolOutput(object())
    with pytest.raises(TypeError):
        ToolCall(id="c", name="f", arguments=object())


@pytest.mark.parametrize(
    "text, expected",
    [
        ('[{"arguments":{"b":2,"a":1},"name":"f","id":"c1"}]', [{"id": "c1", "name": "f", "arguments": {"a": 1, "b": 2}}]),
        ('[["c2","g",null]]', [{"id": "c2", "name": "g", "arguments": None}]),
        ("[]", []),
    ],
)
def test_tool_call_dicts(text, expected):
    value = hooks.message_record_to_py("tool_calls", text)
    assert json.dumps(value) == json.dumps(expected)
