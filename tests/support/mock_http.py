#!/usr/bin/env python3
"""A scriptable HTTP server (and forward proxy) on 127.0.0.1 for the transport and provider tests.

Standard library only. Used two ways:

* in-process from pytest: ``MockHttpServer().start()`` (see the ``mock_http`` fixture in tests/python/conftest.py);
* as a subprocess from GoogleTest: ``python3 mock_http.py serve --port-file F [--cert C --key K] [--proxy]``,
  scripted over HTTP through the control paths below (tests/cpp/support/mock_http.h wraps this).

Control paths (never recorded):
  POST /__mock/routes     body: one route object or a list of them; appended in order
  POST /__mock/reset      forget all routes and recorded requests
  GET  /__mock/requests   the recorded requests, oldest first, as a JSON list

A route: {"method": "POST" (optional, any when absent), "path": "/v1/x" (without query),
          "status": 200, "headers": [["name", "value"], ...],
          "body": "text" | "body_b64": "...",
          "chunks": [{"data": "text" | "data_b64": "...", "delay": seconds}, ...]   (chunked, sent piece by piece)
          "content_length": n to announce instead of the body's own length (the body sent is not padded),
          "delay": seconds before the response head,
          "hang": seconds to stall after the chunks before ending the body,
          "abort": true to close the connection instead of ending a chunked body,
          "close_delimited": true to send the body (or the chunks' data, piece by piece) with neither a length
          nor chunking and end it by closing the connection, as HTTP/1.1 allows,
          "times": n (the route answers n requests, then the next matching route takes over),
          "ranges": true to answer a "Range: bytes=a-b" request with 206, that slice of the body and its
          Content-Range (a request without Range gets the whole body), sent in "range_chunk" byte pieces
          when that is given}
A route {"prefix": "/q", ...} instead of "path" takes every path under /q ("" takes all); fal's stateful job
queue is such a route (fal_wire.queue).
A route may instead name a builder in this directory, {"path": ..., "build": "openai_wire.chat_completion",
"args": {...}}: the route is what module.function(**args) returns, under the route's own other fields
(see openai_wire.py).
Header values are sent as Latin-1, so "\u00e9" goes out as the single byte 0xE9.
A control request the server cannot use gets 400 and the reason. Unmatched requests get 404 "no route". A recorded request: {"method", "path", "query", "target",
"headers": [[name, value], ...] in arrival order, "body" (text, undecodable bytes replaced), "body_b64",
"connection" (the client's port: equal values mean a reused connection)}.

In proxy mode the server also forwards absolute-URI requests and tunnels CONNECT; each is recorded
with "target" (the absolute URI or host:port).

``python3 mock_http.py make-certs DIR`` writes ca.pem, ca.key, server.pem and server.key (for localhost and
127.0.0.1) with the openssl command-line tool.

Gemini generateContent routes (answers, ``?alt=sse`` streams, Google API errors): gemini_wire.py.
"""
from __future__ import annotations

import argparse
import base64
import http.client
import http.server
import importlib
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

CONTROL_PREFIX = "/__mock/"
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer",
              "transfer-encoding", "upgrade"}


def _bytes_of(obj: dict, text_key: str, b64_key: str) -> bytes:
    if b64_key in obj:
        return base64.b64decode(obj[b64_key])
    return obj.get(text_key, "").encode("utf-8")


def _ranged(route: dict, range_header: str | None) -> dict:
    """The route answering one byte range of its body (see "ranges" above)."""
    payload = _bytes_of(route, "body", "body_b64")
    if not range_header or not range_header.startswith("bytes="):
        return route
    first_text, _, last_text = range_header[len("bytes="):].partition("-")
    first, last = int(first_text), min(int(last_text), len(payload) - 1)
    piece = payload[first:last + 1]
    route = {key: value for key, value in route.items() if key not in ("body", "body_b64", "ranges")}
    route["status"] = 206
    route["headers"] = list(route.get("headers", [])) + [["Content-Range", f"bytes {first}-{last}/{len(payload)}"]]
    size = int(route.pop("range_chunk", 0))
    if size > 0:
        route["chunks"] = [{"data_b64": base64.b64encode(piece[k:k + size]).decode()}
                           for k in range(0, len(piece), size)]
    else:
        route["body_b64"] = base64.b64encode(piece).decode()
    return route


def _expand(route: dict) -> dict:
    """A route with "build" as the named builder in this directory makes it."""
    route = dict(route)
    if "build" not in route:
        return route
    module_name, _, function = route.pop("build").partition(".")
    if not (Path(__file__).parent / f"{module_name}.py").is_file():
        raise ValueError(f"no builder module {module_name!r} beside mock_http.py")
    built = getattr(importlib.import_module(module_name), function)(**route.pop("args", {}))
    return {**built, **route}


def _route_takes(route: dict, path: str) -> bool:
    """A route names one path, or with "prefix" every path under it ("" takes them all)."""
    if "prefix" in route:
        prefix = route["prefix"]
        return prefix == "" or path == prefix or path.startswith(prefix + "/")
    return route.get("path") == path


class _State:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.routes: list[dict] = []
        self.requests: list[dict] = []

    def add_routes(self, routes) -> None:
        if isinstance(routes, dict):
            routes = [routes]
        expanded = [_expand(route) for route in routes]
        with self.lock:
            self.routes.extend(expanded)

    def match(self, method: str, path: str) -> dict | None:
        with self.lock:
            for route in self.routes:
                if route.get("method") not in (None, method) or not _route_takes(route, path):
                    continue
                times = route.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    route["times"] = times - 1
                return route
        return None

    def record(self, entry: dict) -> None:
        with self.lock:
            self.requests.append(entry)

    def snapshot(self) -> list[dict]:
        with self.lock:
            return list(self.requests)

    def reset(self) -> None:
        with self.lock:
            self.routes.clear()
            self.requests.clear()
            self.__dict__.pop("fal_queues", None)  # fal_wire's job queues start again from req-1


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # each chunk leaves in its own segment, without waiting for an ACK
    server: "_Server"

    def log_message(self, fmt, *args):  # quiet
        pass

    # --- plumbing -------------------------------------------------------------------------------------
    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send_simple(self, status: int, body: bytes, content_type: str = "text/plain") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, method: str, path: str, body: bytes) -> None:
        state = self.server.state
        if path == "/__mock/routes" and method == "POST":
            try:
                state.add_routes(json.loads(body or b"[]"))
            except Exception as problem:  # a bad script is the test's failure, reported to it
                self._send_simple(400, f"{type(problem).__name__}: {problem}".encode())
                return
            self._send_simple(200, b"ok")
        elif path == "/__mock/reset" and method == "POST":
            state.reset()
            self._send_simple(200, b"ok")
        elif path == "/__mock/requests" and method == "GET":
            self._send_simple(200, json.dumps(state.snapshot()).encode(), "application/json")
        else:
            self._send_simple(404, b"unknown control path")

    def _handle(self) -> None:
        method = self.command
        target = self.path
        body = self._read_body()
        split = urllib.parse.urlsplit(target)
        if target.startswith(CONTROL_PREFIX):
            self._control(method, split.path, body)
            return
        entry = {
            "method": method,
            "target": target,
            "path": split.path,
            "query": split.query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "connection": self.client_address[1],
        }
        self.server.state.record(entry)
        if self.server.proxy and split.scheme in ("http", "https"):
            self._forward(method, target, body)
            return
        route = self.server.state.match(method, split.path)
        if route is None:
            self._send_simple(404, b"no route")
            return
        if route.get("upstash") is not None:  # a stateful Upstash REST endpoint (upstash_wire.py)
            route = importlib.import_module("upstash_wire").respond(self.server.state, route, split.path, body)
        elif route.get("fal_queue") is not None:  # a stateful fal job queue (fal_wire.py)
            route = importlib.import_module("fal_wire").respond(self.server.state, route, method, split.path,
                                                                self.headers.get("Host", ""), body)
        self._respond(route)

    def _respond(self, route: dict) -> None:
        if route.get("ranges"):
            route = _ranged(route, self.headers.get("Range"))
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        chunks = route.get("chunks")
        self.send_response_only(int(route.get("status", 200)))
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if route.get("close_delimited"):
            self.send_header("Connection", "close")
            self.end_headers()
            for piece in [route] if chunks is None else chunks:
                if chunks is not None and piece.get("delay"):
                    time.sleep(float(piece["delay"]))
                self.wfile.write(_bytes_of(piece, "body", "body_b64") if chunks is None else
                                 _bytes_of(piece, "data", "data_b64"))
                self.wfile.flush()
            self.close_connection = True
            return
        if chunks is None:
            payload = _bytes_of(route, "body", "body_b64")
            announced = int(route.get("content_length", len(payload)))
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            if announced != len(payload):
                self.close_connection = True  # the connection cannot carry another response
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for chunk in chunks:
            if chunk.get("delay"):
                time.sleep(float(chunk["delay"]))
            data = _bytes_of(chunk, "data", "data_b64")
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
        if route.get("hang"):
            time.sleep(float(route["hang"]))
        if route.get("abort"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    # --- proxy ----------------------------------------------------------------------------------------
    def _forward(self, method: str, target: str, body: bytes) -> None:
        split = urllib.parse.urlsplit(target)
        connection_class = http.client.HTTPSConnection if split.scheme == "https" else http.client.HTTPConnection
        upstream = connection_class(split.hostname, split.port, timeout=30)
        path = split.path or "/"
        if split.query:
            path += "?" + split.query
        headers = [(n, v) for n, v in self.headers.items() if n.lower() not in HOP_BY_HOP]
        try:
            upstream.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                upstream.putheader(name, value)
            if body and not any(n.lower() == "content-length" for n, _ in headers):
                upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body or None)
            reply = upstream.getresponse()
            payload = reply.read()
        except OSError as error:
            self._send_simple(502, f"proxy: {error}".encode())
            return
        finally:
            upstream.close()
        self.send_response_only(reply.status, reply.reason)
        for name, value in reply.getheaders():
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_CONNECT(self) -> None:  # noqa: N802 (http.server naming)
        if not self.server.proxy:
            self._send_simple(405, b"not a proxy")
            return
        self.server.state.record({"method": "CONNECT", "target": self.path, "path": "", "query": "",
                                  "headers": [[n, v] for n, v in self.headers.items()], "body": "",
                                  "body_b64": "", "connection": self.client_address[1]})
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        except OSError as error:
            self._send_simple(502, f"proxy: {error}".encode())
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self._tunnel(self.connection, upstream)
        self.close_connection = True

    @staticmethod
    def _tunnel(client: socket.socket, upstream: socket.socket) -> None:
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, tls: ssl.SSLContext | None, proxy: bool) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.tls = tls
        self.proxy = proxy
        self.state = _State()

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a stalled client cannot block accept().
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):  # broken pipes from aborted transfers are expected
        pass


def _tls_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


class MockHttpServer:
    """In-process server for pytest. ``url`` is "http(s)://127.0.0.1:PORT"."""

    def __init__(self, cert: str | None = None, key: str | None = None, proxy: bool = False) -> None:
        self._server = _Server(_tls_context(cert, key) if cert else None, proxy)
        self.port = self._server.server_address[1]
        self.url = f"{'https' if cert else 'http'}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=lambda: self._server.serve_forever(poll_interval=0.05), name="mock-http", daemon=True)

    def start(self) -> "MockHttpServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def add_route(self, path: str, **route) -> None:
        self._server.state.add_routes({"path": path, **route})

    def requests(self) -> list[dict]:
        return self._server.state.snapshot()

    def requests_to(self, path: str) -> list[dict]:
        return [entry for entry in self.requests() if entry["path"] == path]

    def request_body(self, path: str, n: int = 0) -> bytes:
        """The raw body of the nth request to path (negative n counts from the latest)."""
        return base64.b64decode(self.requests_to(path)[n]["body_b64"])

    def request_headers(self, path: str, n: int = 0) -> list[tuple[str, str]]:
        """The header lines of the nth request to path, as (name, value) in arrival order."""
        return [(name, value) for name, value in self.requests_to(path)[n]["headers"]]

    def reset(self) -> None:
        self._server.state.reset()

    def __enter__(self) -> "MockHttpServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def make_certs(directory: str) -> None:
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, cwd=out, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=mock test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (out / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def _watch_parent() -> None:
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:  # the test process is gone; do not linger
            os._exit(0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve")
    serve.add_argument("--port-file", required=True)
    serve.add_argument("--cert")
    serve.add_argument("--key")
    serve.add_argument("--proxy", action="store_true")
    certs = commands.add_parser("make-certs")
    certs.add_argument("directory")
    args = parser.parse_args()

    if args.command == "make-certs":
        make_certs(args.directory)
        return 0
    server = _Server(_tls_context(args.cert, args.key) if args.cert else None, args.proxy)
    threading.Thread(target=_watch_parent, daemon=True).start()
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as handle:
        handle.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)  # readers never see a half-written port
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
