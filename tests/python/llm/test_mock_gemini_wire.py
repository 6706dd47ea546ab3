"""The Gemini wire of the mock server: paths, answers, streams and errors as the service sends them."""
import http.client
import json

import gemini_wire
import pytest


def _post(server, target, body=b"{}"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", target, body=body, headers={"x-goog-api-key": "k", "Content-Type": "application/json"})
    reply = conn.getresponse()
    return reply.status, dict(reply.getheaders()), reply.read()


def test_generate_content_answer(mock_http):
    path = gemini_wire.generate_path()
    assert path == "/v1beta/models/gemini-2.5-flash:generateContent"
    grounding = gemini_wire.grounding(["q1"], [("https://a.example", "A"), None])
    parts = [gemini_wire.text_part("hm", thought=True, signature="s"), gemini_wire.text_part("Paris."),
             gemini_wire.call_part("f", {"x": 1})]
    mock_http.add_route(path, **gemini_wire.generate_content(parts=parts, grounding_metadata=grounding))
    status, headers, body = _post(mock_http, path)
    assert status == 200
    assert headers["Content-Type"] == "application/json; charset=UTF-8"
    answer = json.loads(body)
    candidate = answer["candidates"][0]
    assert candidate["content"] == {"parts": parts, "role": "model"}
    assert candidate["finishReason"] == "STOP"
    assert candidate["groundingMetadata"]["groundingChunks"][0] == {"web": {"uri": "https://a.example", "title": "A"}}
    assert "web" not in candidate["groundingMetadata"]["groundingChunks"][1]
    assert answer["usageMetadata"]["totalTokenCount"] == 20
    assert answer["modelVersion"] == "gemini-2.5-flash"
    assert mock_http.request_headers(path)[0] == ("Host", f"127.0.0.1:{mock_http.port}")


def test_stream_is_sse_with_crlf_and_the_query_is_recorded(mock_http):
    path = gemini_wire.stream_path()
    mock_http.add_route(path, **gemini_wire.stream(["Hé"], tool_calls=[{"name": "f", "args": {"a": 1}}], cuts=["é"]))
    status, headers, body = _post(mock_http, path + "?alt=sse")
    assert status == 200 and headers["Content-Type"] == "text/event-stream"
    lines = body.decode().split("\r\n")
    events = [json.loads(line[len("data: "):]) for line in lines if line.startswith("data: ")]
    assert [e["candidates"][0]["content"]["parts"][0] for e in events] == [
        {"text": "Hé"}, {"functionCall": {"name": "f", "args": {"a": 1}}}, {"text": ""}]
    assert events[-1]["candidates"][0]["finishReason"] == "STOP"
    assert mock_http.requests_to(path)[0]["query"] == "alt=sse"


@pytest.mark.parametrize("status,name", [(403, "PERMISSION_DENIED"), (404, "NOT_FOUND"), (429, "RESOURCE_EXHAUSTED")])
def test_errors_are_google_api_errors(mock_http, status, name):
    path = gemini_wire.generate_path()
    mock_http.add_route(path, **gemini_wire.error(status, retry_after="2"))
    got, headers, body = _post(mock_http, path)
    assert got == status and headers["Retry-After"] == "2"
    assert json.loads(body)["error"]["status"] == name


def test_usage_leaves_out_counts_given_as_none():
    assert gemini_wire.usage(None, None, total=7) == {"totalTokenCount": 7}
