"""Streamed answers against the mock over real HTTP: a stream request answered with one whole JSON body (every
dialect), OpenAI's stream body asking for usage, one endless line of a stream, and a streamed body bounded by
each wait rather than by its length."""
import json

import pytest

import _travik_testing as t
from travik import ChatMessage, CompletionModel, OpenAiCompatConfig, ProviderOptions

KEY = "sk-canary-stream-5d2a"
USER = [ChatMessage.user("hello")]
CHAT = "/v1/chat/completions"
MESSAGES = "/v1/messages"
GEMINI_STREAM = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"


def openai(server):
    return CompletionModel.openai(options=ProviderOptions(api_key=KEY, base_url=server.url + "/v1"))


def compat(server):
    return CompletionModel.openai_compat("local", OpenAiCompatConfig(provider_name="local", base_url=server.url + "/v1",
                                                                     api_key=KEY, default_model="llama"))


def anthropic(server):
    return CompletionModel.anthropic(options=ProviderOptions(api_key=KEY, base_url=server.url + "/v1"))


def gemini(server):
    return CompletionModel.gemini(options=ProviderOptions(api_key=KEY, base_url=server.url + "/v1beta"))


async def chunks_of(model):
    return [chunk async for chunk in model.stream(USER)]


WHOLE_ANSWERS = [
    ("openai", openai, CHAT, "openai_wire.chat_completion", {"content": "Hi there"}, "Hi there", "stop"),
    ("compatible", compat, CHAT, "openai_wire.chat_completion", {"content": "Hi"}, "Hi", "stop"),
    ("anthropic", anthropic, MESSAGES, "anthropic_wire.message", {}, "Hello! How can I help you today?", "end_turn"),
    ("gemini", gemini, GEMINI_STREAM, "gemini_wire.generate_content", {"text": "Hallo"}, "Hallo", "STOP"),
]


@pytest.mark.parametrize("name,make,path,builder,args,text,finish", WHOLE_ANSWERS, ids=[c[0] for c in WHOLE_ANSWERS])
async def test_a_whole_json_answer_to_a_stream_request_is_one_chunk(mock_http, name, make, path, builder, args, text,
                                                                     finish):
    mock_http.add_route(path, build=builder, args=args)
    chunks = await chunks_of(make(mock_http))
    assert [(chunk.get("delta"), chunk.get("finish_reason")) for chunk in chunks] == [(text, finish)]


ERROR_OBJECTS = [
    ("openai", openai, CHAT, "openai_wire.error"),
    ("compatible", compat, CHAT, "openai_wire.error"),
    ("anthropic", anthropic, MESSAGES, "anthropic_wire.error"),
    ("gemini", gemini, GEMINI_STREAM, "gemini_wire.error"),
]


@pytest.mark.parametrize("name,make,path,builder", ERROR_OBJECTS, ids=[c[0] for c in ERROR_OBJECTS])
async def test_an_error_object_with_status_200_is_the_streams_error(mock_http, name, make, path, builder):
    mock_http.add_route(path, build=builder, args={"status": 200, "message": f"the server is busy ({KEY})"})
    with pytest.raises(Exception) as raised:
        await chunks_of(make(mock_http))
    assert "the server is busy ([REDACTED])" in str(raised.value)
    assert KEY not in str(raised.value)


async def test_openai_asks_for_the_streams_usage_and_a_compatible_server_gets_the_plain_body(mock_http):
    mock_http.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["Hi"]})
    await chunks_of(openai(mock_http))
    await chunks_of(compat(mock_http))
    first, second = (json.loads(mock_http.request_body(CHAT, n)) for n in (0, 1))
    assert first["stream"] is True and first["stream_options"] == {"include_usage": True}
    assert second["stream"] is True and "stream_options" not in second


async def test_an_endless_line_ends_the_stream_with_a_clear_error(mock_http):
    mock_http.add_route(CHAT, status=200, headers=[["Content-Type", "text/event-stream"]],
                        body="data: " + "x" * ((16 << 20) + 1))
    with pytest.raises(Exception, match="streamed event exceeds the limit of 16777216 bytes"):
        await chunks_of(openai(mock_http))


def test_a_streamed_body_is_bounded_by_each_wait_not_by_its_length(mock_http):
    # Sixteen pieces 100 ms apart (1.6 s in all) against a limit of 1 s per wait: a wide margin per wait, so a
    # loaded machine does not trip it, while the whole body takes longer than one wait.
    mock_http.add_route("/trickle", chunks=[{"data": f"piece{i};", "delay": 0.1} for i in range(16)])
    body, error = t.http_stream_get(mock_http.url + "/trickle", 1.0)
    assert error is None
    assert body == "".join(f"piece{i};" for i in range(16)).encode()

    mock_http.add_route("/stall", chunks=[{"data": "first"}], hang=5)
    body, error = t.http_stream_get(mock_http.url + "/stall", 1.0)
    assert body == b"first"
    assert "timed out" in error
