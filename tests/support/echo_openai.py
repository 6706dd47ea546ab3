"""An OpenAI-format chat server on 127.0.0.1 whose every answer is the last message's content, over keep-alive
HTTP/1.1, one thread per connection: a reply read by the wrong caller shows as another prompt's answer.

From Python: ``with EchoOpenAiServer() as server: server.url`` (the server runs in a child process, so a test
that forks its interpreter forks no thread of the server). From a shell: ``python3 echo_openai.py`` prints the
port on its first line and serves until stdin closes.
"""
from __future__ import annotations

import http.server
import json
import socketserver
import subprocess
import sys
import threading

import openai_wire


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_POST(self):  # noqa: N802 (http.server naming)
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        messages = request.get("messages") or [{}]
        content = messages[-1].get("content")
        if isinstance(content, list):
            content = "".join(part.get("text", "") for part in content)
        body = json.dumps(openai_wire.chat_completion_object(str(content))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # a client that exits mid-call resets its connection
        pass


def serve() -> None:
    server = _Server(("127.0.0.1", 0), _Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


class EchoOpenAiServer:
    def __enter__(self) -> "EchoOpenAiServer":
        self._process = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True)
        self.port = int(self._process.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"
        return self

    def __exit__(self, *exc) -> None:
        self._process.stdin.close()
        self._process.wait(timeout=30)
        self._process.stdout.close()


if __name__ == "__main__":
    serve()
