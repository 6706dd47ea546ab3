"""Structured output over real HTTP: each form a caller may pass as `response_format` reaches each dialect in the
shape that service accepts, byte for byte as the mock receives it."""
import json

import pytest

import gemini_wire as gw
from travik import (AzureOptions, ChatMessage, CompletionModel, CompletionOptions, CompletionRequest, ProviderOptions,
                    ResponseFormat, StartEvent, StopEvent, Workflow, step)

USER = [ChatMessage.user("hi")]
SCHEMA = {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}
NESTED = {"json_schema": {"name": "Person", "schema": SCHEMA, "strict": True}, "type": "json_schema"}
WRAPPED = {"json_schema": {"name": "structured_output", "schema": SCHEMA, "strict": True}, "type": "json_schema"}

# (what the caller passes, the OpenAI-format "response_format" sent)
FORMS = [
    pytest.param(lambda: ResponseFormat.json_schema("Person", SCHEMA).to_dict(), NESTED, id="flat to_dict nested"),
    pytest.param(lambda: NESTED, NESTED, id="nested unchanged"),
    pytest.param(lambda: ResponseFormat.json_object().to_dict(), {"type": "json_object"}, id="json_object as is"),
    pytest.param(lambda: ResponseFormat.text().to_dict(), {"type": "text"}, id="text as is"),
    pytest.param(lambda: SCHEMA, WRAPPED, id="bare schema wrapped"),
]


def openai_format_models(server):
    """(model, path) for the three OpenAI-format dialects: OpenAI, Azure and a compatible preset."""
    return [
        (CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=server.url + "/v1")),
         "/v1/chat/completions"),
        (CompletionModel.azure(options=AzureOptions("res", "dep", api_key="k", base_url=server.url)),
         "/openai/deployments/dep/chat/completions"),
        (CompletionModel.groq(options=ProviderOptions(api_key="k", base_url=server.url + "/groq")),
         "/groq/chat/completions"),
    ]


@pytest.mark.parametrize("form, sent", FORMS)
async def test_openai_format_dialects_send_the_wire_shape(mock_http, form, sent):
    for model, path in openai_format_models(mock_http):
        mock_http.add_route(path, build="openai_wire.chat_completion", args={"content": "{}"})
        await model.complete(USER, CompletionOptions(response_format=form()))
        await model.complete(USER, CompletionOptions(response_format=form()))
        body = mock_http.request_body(path, -1)
        assert json.loads(body)["response_format"] == sent, path
        expected = json.dumps(sent, separators=(",", ":"), sort_keys=True)
        assert b'"response_format":' + expected.encode() in body, path  # the exact bytes, keys sorted


@pytest.mark.parametrize("form, config", [
    (ResponseFormat.json_object().to_dict(), {"responseMimeType": "application/json"}),
    (ResponseFormat.json_schema("Person", SCHEMA).to_dict(),
     {"responseMimeType": "application/json", "responseSchema": SCHEMA}),
    (NESTED, {"responseMimeType": "application/json", "responseSchema": SCHEMA}),
    (SCHEMA, {"responseMimeType": "application/json", "responseSchema": SCHEMA}),
    (ResponseFormat.text().to_dict(), None),
])
async def test_gemini_asks_for_json_with_a_schema_only_when_one_is_given(mock_http, form, config):
    model = CompletionModel.gemini(options=ProviderOptions(api_key="k", base_url=mock_http.url + "/v1beta",
                                                           model="gemini-x"))
    path = "/v1beta/models/gemini-x:generateContent"
    mock_http.add_route(path, **gw.generate_content("{}"))
    await model.complete(USER, CompletionOptions(response_format=form))
    assert json.loads(mock_http.request_body(path)).get("generationConfig") == config


@pytest.mark.parametrize("form, in_system", [
    (ResponseFormat.json_schema("Person", SCHEMA).to_dict(), '"required": [\n    "name"\n  ]'),
    (NESTED, '"required": [\n    "name"\n  ]'),
    (ResponseFormat.text().to_dict(), None),
])
async def test_anthropic_instruction_carries_the_schema_of_either_form(mock_http, form, in_system):
    model = CompletionModel.anthropic(options=ProviderOptions(api_key="k", base_url=mock_http.url + "/v1"))
    mock_http.add_route("/v1/messages", build="anthropic_wire.message")
    await model.complete(USER, CompletionOptions(response_format=form))
    system = json.loads(mock_http.request_body("/v1/messages")).get("system")
    if in_system is None:
        assert system is None
    else:
        assert in_system in system and '"strict"' not in system and '"Person"' not in system


TO_DICT = "response_format expects a JSON value such as a dict, not a ResponseFormat object: pass its .to_dict()"


async def test_a_response_format_object_is_refused_with_the_way_out(mock_http):
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=mock_http.url + "/v1"))
    for format in (ResponseFormat.json_schema("Person", SCHEMA), ResponseFormat.text()):
        with pytest.raises(TypeError) as raised:
            model.complete(USER, CompletionOptions(response_format=format))
        assert str(raised.value) == TO_DICT
        with pytest.raises(TypeError) as raised:
            CompletionRequest(messages=USER, response_format=format)
        assert str(raised.value) == TO_DICT
    assert mock_http.requests() == []


async def test_inside_a_step_the_object_is_refused_too(mock_http):
    """A step's session registry would take the object in; it must not reach the service as a reference."""
    model = CompletionModel.openai(options=ProviderOptions(api_key="k", base_url=mock_http.url + "/v1"))

    @step
    async def ask(ctx, ev: StartEvent):
        try:
            await model.complete(USER, CompletionOptions(response_format=ResponseFormat.json_object()))
        except TypeError as e:
            return StopEvent(result=str(e))
        return StopEvent(result="sent")

    assert (await (await Workflow("ask", [ask]).run()).result()).result == TO_DICT
    assert mock_http.requests() == []
