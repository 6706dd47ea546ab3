"""The mock HTTP server that the provider tests build on: routes, recording, streaming, TLS, proxying."""
import http.client
import ssl
import urllib.request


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
