"""Streamed answers against the mock over real HTTP: a stream request answered with one whole JSON body (every
dialect), a 200 answer that is no event stream, a stream cut before its end and one the service fails in
mid-stream (every dialect), OpenAI's stream body asking for usage, one endless line of a stream, and a streamed
body bounded by each wait rather than by its length."""
import base64
import gzip
import json
import random

import pytest

import _travik_testing as t
import anthropic_wire
import gemini_wire
import openai_wire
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


PROVIDERS = [("openai", openai, CHAT), ("compatible", compat, CHAT), ("anthropic", anthropic, MESSAGES),
             ("gemini", gemini, GEMINI_STREAM)]
EVENTS = {"openai": openai_wire.stream_events(["Hel", "lo"]), "compatible": openai_wire.stream_events(["Hel", "lo"]),
          "anthropic": anthropic_wire.stream_events(["Hel", "lo"]), "gemini": gemini_wire.stream_events(["Hel", "lo"])}
# How many events a cut keeps: all before the one that carries the finish reason.
BEFORE_FINISH = {"openai": -3, "compatible": -3, "anthropic": -2, "gemini": -1}
END_MARKER = {"openai": " or [DONE]", "compatible": " or [DONE]", "anthropic": " or message_stop", "gemini": ""}


async def received(model):
    """The texts a stream yields and the error that ends it, if one does."""
    texts = []
    try:
        async for chunk in model.stream(USER):
            texts.append(chunk.get("delta") or "")
    except Exception as error:  # noqa: BLE001 (the error is what is looked at)
        return "".join(texts), str(error)
    return "".join(texts), None


def sse_body(events):
    return base64.b64encode(openai_wire.sse_bytes(events)).decode()


NOT_EVENT_STREAMS = [
    ("random bytes", [["Content-Type", "text/event-stream"]],
     base64.b64encode(random.Random(7).randbytes(512) + b"\n").decode(), "Content-Type: text/event-stream"),
    ("an HTML page", [["Content-Type", "text/html; charset=utf-8"]],
     base64.b64encode(b"<html><body><h1>502 Bad Gateway</h1></body></html>\n").decode(),
     "Content-Type: text/html; charset=utf-8"),
    ("a gzip body", [["Content-Type", "text/event-stream"], ["Content-Encoding", "gzip"]],
     base64.b64encode(gzip.compress(openai_wire.sse_bytes(EVENTS["openai"]))).decode(),
     "Content-Type: text/event-stream"),
    ("a first line that never ends", [["Content-Type", "text/event-stream"]],
     base64.b64encode(b'data: {"choices": [' + b"1, " * 2000).decode(), "Content-Type: text/event-stream"),
    ("no Content-Type", [], base64.b64encode(b"hello\n").decode(), "no Content-Type"),
]


@pytest.mark.parametrize("provider,make,path", PROVIDERS, ids=[p[0] for p in PROVIDERS])
@pytest.mark.parametrize("name,headers,body_b64,shown", NOT_EVENT_STREAMS, ids=[c[0] for c in NOT_EVENT_STREAMS])
async def test_a_200_answer_that_is_no_event_stream_is_an_error(mock_http, provider, make, path, name, headers,
                                                                 body_b64, shown):
    for framing in ({}, {"close_delimited": True}):
        mock_http.reset()
        mock_http.add_route(path, status=200, headers=headers, body_b64=body_b64, **framing)
        text, error = await received(make(mock_http))
        assert error is not None and error.endswith(f"the answer is not an event stream (HTTP 200, {shown})"), error
        assert text == ""


@pytest.mark.parametrize("provider,make,path", PROVIDERS, ids=[p[0] for p in PROVIDERS])
async def test_a_stream_ends_as_a_success_only_when_the_answer_ended(mock_http, provider, make, path):
    events = EVENTS[provider]
    cut = events[:BEFORE_FINISH[provider]]
    cut_text = f"the stream was cut off: the body ended before a finish reason{END_MARKER[provider]}"
    cases = [
        # A close-delimited body cut after the text: a clean end of the connection, but no end of the answer.
        (cut, {"close_delimited": True}, ("Hello", cut_text)),
        # The same cut with chunked framing breaks the framing: the transport's error.
        (cut, {"abort": True}, ("Hello", "")),
        # Cut after the first event (Gemini's first event carries text already).
        (events[:1], {"close_delimited": True}, ("Hel" if provider == "gemini" else "", cut_text)),
        # Whole, in either framing.
        (events, {"close_delimited": True}, ("Hello", None)),
        (events, {}, ("Hello", None)),
    ]
    if provider != "gemini":
        # A body that ends after the finish reason, without the end marker, has ended.
        cases.append((events[:-1], {"close_delimited": True}, ("Hello", None)))
    for kept, framing, (text, error) in cases:
        mock_http.reset()
        # A chunked body, cut (abort) or whole, is sent as one chunk; a close-delimited one as its bytes.
        body = {"body_b64": sse_body(kept)} if framing else {"chunks": [{"data_b64": sse_body(kept)}]}
        if framing.get("abort"):
            body = {"chunks": [{"data_b64": sse_body(kept)}]}
        mock_http.add_route(path, status=200, headers=[["Content-Type", "text/event-stream"]], **body, **framing)
        got_text, got_error = await received(make(mock_http))
        assert got_text == text, (kept, framing)
        if error is None or error == "":
            assert (got_error is None) == (error is None), (framing, got_error)
        else:
            assert got_error is not None and got_error.endswith(error), got_error
        if framing.get("abort"):
            assert got_error is not None and "cut off" not in got_error, got_error


async def test_a_last_done_line_without_its_line_feed_ends_the_answer(mock_http):
    body = openai_wire.sse_bytes(openai_wire.stream_events(["Hi"], complete=False)) + b"data: [DONE]"
    mock_http.add_route(CHAT, status=200, headers=[["Content-Type", "text/event-stream"]],
                        body_b64=base64.b64encode(body).decode(), close_delimited=True)
    assert await received(openai(mock_http)) == ("Hi", None)


MID_STREAM_ERRORS = {
    "openai": {"data": {"error": {"message": "The server had an error while processing your request.",
                                  "type": "server_error", "param": None, "code": None}}},
    "anthropic": anthropic_wire.event({"type": "error", "error": {
        "type": "overloaded_error", "message": "The server had an error while processing your request."}}),
    "gemini": {"data": {"error": {"code": 500, "message": "The server had an error while processing your request.",
                                  "status": "INTERNAL"}}},
}
MID_STREAM_ERRORS["compatible"] = MID_STREAM_ERRORS["openai"]


@pytest.mark.parametrize("provider,make,path", PROVIDERS, ids=[p[0] for p in PROVIDERS])
async def test_an_error_event_mid_stream_raises_the_services_error(mock_http, provider, make, path):
    events = EVENTS[provider]
    error = MID_STREAM_ERRORS[provider]
    for kept, text in ((events[:BEFORE_FINISH[provider]] + [error], "Hello"), ([error], "")):
        mock_http.reset()
        mock_http.add_route(path, status=200, headers=[["Content-Type", "text/event-stream"]], body_b64=sse_body(kept))
        got_text, got_error = await received(make(mock_http))
        assert got_text == text
        assert got_error is not None and got_error.endswith(
            "The server had an error while processing your request."), got_error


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
