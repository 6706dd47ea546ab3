"""The Anthropic Messages wire of the shared mock server: replies, errors and event streams as the service
frames them, scripted in Python or by name the way the GoogleTest suites ask for them."""
import http.client
import json

import anthropic_wire


def _post(server, path="/v1/messages", body=b'{"model":"m"}'):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", path, body=body, headers={"x-api-key": "k", "anthropic-version": "2023-06-01"})
    reply = conn.getresponse()
    return reply, reply.read()


def test_a_message_reply_and_its_blocks(mock_http):
    mock_http.add_route("/v1/messages", **anthropic_wire.message(
        [anthropic_wire.thinking("Hm"), anthropic_wire.text("Hi"), anthropic_wire.tool_use("f", {"a": 1}, id="toolu_1")],
        stop_reason="tool_use", usage={"input_tokens": 3, "output_tokens": 4}))
    reply, body = _post(mock_http)
    assert reply.status == 200 and reply.getheader("Content-Type") == "application/json"
    obj = json.loads(body)
    assert [block["type"] for block in obj["content"]] == ["thinking", "text", "tool_use"]
    assert obj["stop_reason"] == "tool_use"
    assert (obj["usage"]["input_tokens"], obj["usage"]["output_tokens"]) == (3, 4)
    assert mock_http.request_headers("/v1/messages")[-2:] == [("x-api-key", "k"), ("anthropic-version", "2023-06-01")]


def test_errors_carry_the_service_shape(mock_http):
    mock_http.add_route("/v1/messages", **anthropic_wire.error(429, retry_after="3", times=1))
    mock_http.add_route("/v1/messages", **anthropic_wire.error(529))
    first, first_body = _post(mock_http)
    second, second_body = _post(mock_http)
    assert (first.status, first.getheader("retry-after")) == (429, "3")
    assert json.loads(first_body)["error"]["type"] == "rate_limit_error"
    assert (second.status, json.loads(second_body)) == (
        529, {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})


def test_a_stream_is_framed_as_the_service_frames_it(mock_http):
    events = anthropic_wire.stream_events(["Olá", " é"], tool_calls=[{"name": "f", "input": ['{"a"', ":1}"]}])
    # Cut inside "é" and between the CR and LF of a line end: the bytes arrive unchanged, piece by piece.
    mock_http.add_route("/v1/messages", **anthropic_wire.message_stream(events, line_end="\r\n", cuts=["é", "\n"]))
    reply, body = _post(mock_http)
    assert reply.getheader("Content-Type").startswith("text/event-stream")
    assert body == anthropic_wire.sse_bytes(events, "\r\n")
    lines = body.decode().split("\r\n")
    names = [line[len("event: "):] for line in lines if line.startswith("event: ")]
    payloads = [json.loads(line[len("data: "):]) for line in lines if line.startswith("data: ")]
    assert names == [payload["type"] for payload in payloads]
    assert names[0] == "message_start" and names[-2:] == ["message_delta", "message_stop"]
    assert [p["delta"]["partial_json"] for p in payloads if p.get("delta", {}).get("type") == "input_json_delta"] == [
        '{"a"', ":1}"]
    assert payloads[-2]["delta"]["stop_reason"] == "tool_use"


def test_routes_by_builder_name(mock_http):
    """How the GoogleTest side scripts a route: the builder's name and its keyword arguments."""
    mock_http.add_route("/v1/messages", build="anthropic_wire.message", args={"content": [{"type": "text", "text": "x"}],
                                                                             "usage": False})
    reply, body = _post(mock_http)
    assert json.loads(body)["usage"] is None and json.loads(body)["content"] == [{"type": "text", "text": "x"}]
