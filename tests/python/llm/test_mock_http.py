"""The mock HTTP server that the provider tests build on: routes, recording, streaming, TLS, proxying."""
import base64
import http.client
import json
import socket
import ssl
import struct
import urllib.request

import openai_wire
import pytest


def _connection(server, context=None):
    host, port = "127.0.0.1", server.port
    if context is not None:
        return http.client.HTTPSConnection("localhost", port, context=context, timeout=10)
    return http.client.HTTPConnection(host, port, timeout=10)


def test_routes_are_scripted_and_requests_recorded(mock_http):
    mock_http.add_route("/v1/x", method="POST", status=429, headers=[["Retry-After", "2"]], body="slow", times=1)
    mock_http.add_route("/v1/x", method="POST", body="ok")
    conn = _connection(mock_http)
    answers = []
    for _ in range(2):
        conn.request("POST", "/v1/x?a=1", body=b"{}", headers={"X-One": "1"})
        reply = conn.getresponse()
        answers.append((reply.status, reply.getheader("Retry-After"), reply.read()))
    assert answers == [(429, "2", b"slow"), (200, None, b"ok")]
    seen = mock_http.requests()
    assert [r["query"] for r in seen] == ["a=1", "a=1"]
    assert ["X-One", "1"] in seen[0]["headers"]
    assert seen[0]["body"] == "{}"
    assert seen[0]["connection"] == seen[1]["connection"]  # kept alive


def test_chunks_are_sent_piece_by_piece(mock_http):
    mock_http.add_route("/sse", chunks=[{"data": "data: a"}, {"data": "\n\n", "delay": 0.05}])
    conn = _connection(mock_http)
    conn.request("GET", "/sse")
    reply = conn.getresponse()
    assert reply.getheader("Transfer-Encoding") == "chunked"
    assert reply.read() == b"data: a\n\n"


def test_tls_and_proxy(mock_http, mock_https, mock_proxy, test_certs):
    mock_https.add_route("/secure", body="secret")
    context = ssl.create_default_context(cafile=test_certs["ca"])
    conn = http.client.HTTPSConnection("localhost", mock_proxy.port, context=context, timeout=10)
    conn.set_tunnel("localhost", mock_https.port)
    conn.request("GET", "/secure")
    assert conn.getresponse().read() == b"secret"
    assert mock_proxy.requests()[0]["method"] == "CONNECT"

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": mock_proxy.url}))
    mock_http.add_route("/plain", body="forwarded")
    target = f"{mock_http.url}/plain?q=1"
    assert opener.open(target, timeout=10).read() == b"forwarded"
    assert mock_proxy.requests()[-1]["target"] == target
    assert mock_http.requests()[0]["query"] == "q=1"


# --- the OpenAI wire on top of it -------------------------------------------------------------------------

def _raw_exchange(server, request: bytes) -> tuple[bytes, bytes]:
    """The head and the undecoded body of the reply, read until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(request)
        received = b""
        while data := sock.recv(65536):
            received += data
    head, _, body = received.partition(b"\r\n\r\n")
    return head, body


def _chunk_frames(body: bytes) -> tuple[list[bytes], bool]:
    """The chunks of a chunked body, and whether the terminating zero-size chunk came."""
    frames = []
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return frames, True
        frames.append(rest[:size])
        body = rest[size + 2:]
    return frames, False


def _get_raw(server, path: str) -> tuple[bytes, bytes]:
    return _raw_exchange(server, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
def test_sse_bytes_are_exact_for_each_line_end(line_end):
    events = [openai_wire.comment("keep-alive"), {"data": {"a": "é"}}, openai_wire.line(""),
              {"event": "delta", "id": "7", "data": "two\nlines"}, {"data": "[DONE]"}]
    expected = ": keep-alive|data: {\"a\":\"é\"}|||event: delta|id: 7|data: two|data: lines||data: [DONE]||"
    assert openai_wire.sse_bytes(events, line_end) == expected.replace("|", line_end).encode()


def test_sse_bytes_refuse_what_is_not_an_event():
    for bad in [{"id": "chatcmpl-1", "object": "chat.completion.chunk"}, {"comment": "x", "data": "y"}]:
        with pytest.raises(ValueError, match="not an event"):
            openai_wire.sse_bytes([bad])
    with pytest.raises(ValueError, match="line_end"):
        openai_wire.sse_bytes([], "\n\n")


@pytest.mark.parametrize("cuts, every, expected", [
    ([], None, [b"ab\xc3\xa9\xe2\x82\xacz"]),
    ([1, 4], None, [b"a", b"b\xc3\xa9", b"\xe2\x82\xacz"]),
    ([4, 1, 4], None, [b"a", b"b\xc3\xa9", b"\xe2\x82\xacz"]),
    (["é", "€"], None, [b"ab\xc3", b"\xa9\xe2", b"\x82\xacz"]),
    ([], 3, [b"ab\xc3", b"\xa9\xe2\x82", b"\xacz"]),
    ([1], 4, [b"a", b"b\xc3\xa9", b"\xe2\x82\xacz"]),
    ([], 1, [bytes([byte]) for byte in "abé€z".encode()]),
])
def test_segments_cut_at_offsets_texts_and_strides(cuts, every, expected):
    assert openai_wire.segments("abé€z".encode(), cuts, every) == expected


@pytest.mark.parametrize("cuts", [[0], [8], [-1], ["x"]])
def test_segments_refuse_cuts_outside_the_data(cuts):
    with pytest.raises(ValueError):
        openai_wire.segments("abé€z".encode(), cuts)


def test_sse_route_sends_each_segment_as_its_own_chunk_then_aborts(mock_http):
    events = openai_wire.stream_events(["Hé"], usage=False)
    wire = openai_wire.sse_bytes(events, "\r\n")
    mock_http.add_route("/v1/chat/completions", **openai_wire.chat_stream(["Hé"], usage=False, line_end="\r\n",
                                                                          cuts=["é", 3], abort=True))
    head, body = _get_raw(mock_http, "/v1/chat/completions")
    frames, ended = _chunk_frames(body)
    assert frames == openai_wire.segments(wire, ["é", 3])
    assert len(frames) == 3 and frames[-1].endswith(b"data: [DONE]\r\n\r\n")
    assert not ended
    assert b"Content-Type: text/event-stream; charset=utf-8" in head

    mock_http.add_route("/whole", **openai_wire.sse([{"data": "[DONE]"}]))
    assert _chunk_frames(_get_raw(mock_http, "/whole")[1]) == ([b"data: [DONE]\n\n"], True)


def test_stream_events_cover_text_tool_calls_finish_and_usage():
    events = openai_wire.stream_events(["Hi"], tool_calls=[{"name": "f", "arguments": ['{"a"', ":1}"]}],
                                       usage={"completion_tokens": 5, "reasoning_tokens": 2})
    deltas = [event["data"]["choices"][0]["delta"] for event in events[:-2]]
    assert deltas[1:] == [{"content": "Hi"},
                          {"tool_calls": [{"index": 0, "id": "call_0Xk2bQ9vT4mRz8LwY3nPd", "type": "function",
                                           "function": {"name": "f", "arguments": ""}}]},
                          {"tool_calls": [{"index": 0, "function": {"arguments": '{"a"'}}]},
                          {"tool_calls": [{"index": 0, "function": {"arguments": ":1}"}}]}, {}]
    assert events[-3]["data"]["choices"][0]["finish_reason"] == "tool_calls"
    final_usage = events[-2]["data"]["usage"]
    assert (events[-2]["data"]["choices"], final_usage["total_tokens"]) == ([], 24)
    assert final_usage["completion_tokens_details"]["reasoning_tokens"] == 2
    assert events[-1] == {"data": "[DONE]"}
    assert [e["data"]["choices"][0]["delta"] for e in openai_wire.stream_events(["a"], complete=False)][-1] == \
        {"content": "a"}


def test_a_429_then_a_completion_on_one_path(mock_http):
    mock_http.add_route("/v1/chat/completions", **openai_wire.error(429, retry_after="2", times=1,
                                                                     headers=[["x-request-id", "req_1"]]))
    mock_http.add_route("/v1/chat/completions",
                        **openai_wire.chat_completion(None, tool_calls=[{"name": "f", "arguments": {"x": "é"}}]))
    conn = _connection(mock_http)
    replies = []
    for _ in range(2):
        conn.request("POST", "/v1/chat/completions", body=b"{}")
        reply = conn.getresponse()
        replies.append((reply.status, reply.getheader("Retry-After"), reply.getheader("x-request-id"),
                        json.loads(reply.read())))
    assert replies[0][:3] == (429, "2", "req_1")
    assert replies[0][3]["error"]["code"] == "rate_limit_exceeded"
    assert replies[1][:3] == (200, None, openai_wire.REQUEST_ID)
    message = replies[1][3]["choices"][0]["message"]
    assert message["content"] is None
    assert message["tool_calls"][0]["function"] == {"name": "f", "arguments": '{"x": "é"}'}
    assert replies[1][3]["choices"][0]["finish_reason"] == "tool_calls"


def test_header_overrides_replace_by_name_and_none_drops():
    route = openai_wire.json_reply({}, headers=[["content-type", "text/plain"], ["x-ratelimit-limit-requests", None],
                                                ["X-Extra", "1"]])
    names = [name for name, _ in route["headers"]]
    assert ["content-type", "text/plain"] in route["headers"] and "Content-Type" not in names
    assert "x-ratelimit-limit-requests" not in names and names[-1] == "X-Extra"


def test_embeddings_in_base64_are_little_endian_float32():
    body = json.loads(openai_wire.embeddings([[0.5, -1.25], [2.0]], encoding_format="base64")["body"])
    vectors = [base64.b64decode(item["embedding"]) for item in body["data"]]
    assert vectors == [struct.pack("<2f", 0.5, -1.25), struct.pack("<f", 2.0)]
    assert [item["index"] for item in body["data"]] == [0, 1]


def test_routes_built_on_the_server_match_the_python_builders(mock_http):
    """The path GoogleTest takes: the route names its builder and arguments."""
    args = {"pieces": ["é"], "every": 5, "abort": True, "times": 1}
    post = json.dumps({"path": "/built", "build": "openai_wire.chat_stream", "args": args}).encode()
    conn = _connection(mock_http)
    conn.request("POST", "/__mock/routes", body=post)
    assert conn.getresponse().read() == b"ok"
    mock_http.add_route("/direct", **openai_wire.chat_stream(**args))
    assert _get_raw(mock_http, "/built")[1] == _get_raw(mock_http, "/direct")[1]
    assert _get_raw(mock_http, "/built")[1] == b"no route"  # times=1 went through

    for bad in [{"build": "os.system", "args": {}}, {"build": "openai_wire.sse", "args": {"nope": 1}}]:
        conn.request("POST", "/__mock/routes", body=json.dumps({"path": "/x", **bad}).encode())
        reply = conn.getresponse()
        assert (reply.status, reply.read()[:5]) in [(400, b"Value"), (400, b"TypeE")]


def test_speech_bytes_arrive_unchanged_whole_or_cut(mock_http):
    mock_http.add_route("/v1/audio/speech", **openai_wire.speech())
    mock_http.add_route("/cut", **openai_wire.speech(content_type="audio/wav", every=100))
    conn = _connection(mock_http)
    conn.request("POST", "/v1/audio/speech", body=b"{}")
    reply = conn.getresponse()
    assert (reply.getheader("Content-Type"), reply.read()) == ("audio/mpeg", openai_wire.SPEECH_BYTES)
    frames, ended = _chunk_frames(_get_raw(mock_http, "/cut")[1])
    assert (b"".join(frames), [len(f) for f in frames], ended) == (openai_wire.SPEECH_BYTES, [100, 100, 66], True)


def test_request_log_gives_raw_bodies_and_header_lines_per_path(mock_http):
    mock_http.add_route("/a", body="ok")
    _raw_exchange(mock_http, b"POST /a HTTP/1.1\r\nHost: x\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\nContent-Length: 3\r\n"
                             b"Connection: close\r\n\r\n\x00\xff\xc3")
    _raw_exchange(mock_http, b"POST /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    _raw_exchange(mock_http, b"POST /a?q HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")
    assert mock_http.request_body("/a") == b"\x00\xff\xc3"
    assert mock_http.request_body("/a", 1) == mock_http.request_body("/a", -1) == b"hi"
    assert mock_http.request_headers("/a")[:4] == [("Host", "x"), ("X-B", "2"), ("x-a", "1"), ("X-B", "3")]
    assert len(mock_http.requests_to("/other")) == 1
