#!/usr/bin/env python3
"""An instant OpenAI-format chat server on 127.0.0.1 for load: every POST gets the same reply at once, over
keep-alive HTTP/1.1, from one asyncio loop (thousands of concurrent connections, unlike mock_http.py's thread
per connection). A body with "stream": true gets `stream_chunks` SSE chunks. Replies come from openai_wire.py,
so they are the shared mock's bytes; nothing is scripted or recorded (use mock_http.py for that).

From Python: ``with InstantOpenAiServer() as server: server.url`` (the server runs in a child process, so it
takes no share of the caller's interpreter lock and a benchmark counts only its client's CPU).
``processes`` > 1 runs more servers on the same port (SO_REUSEPORT) for more than one core's worth of replies.
From a shell: ``python3 instant_openai.py [STREAM_CHUNKS [PORT]]`` prints the port on its first line and serves until
stdin closes.
"""
from __future__ import annotations

import asyncio
import json
import sys
import subprocess

import openai_wire


def _reply(status_line: bytes, content_type: str, body: bytes) -> bytes:
    head = (status_line + b"\r\nContent-Type: " + content_type.encode() + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\nConnection: keep-alive\r\n\r\n")
    return head + body


def replies(stream_chunks: int) -> tuple[bytes, bytes]:
    complete = json.dumps(openai_wire.chat_completion_object("ok")).encode()
    events = openai_wire.stream_events([f"t{i} " for i in range(stream_chunks)], finish_reason="stop")
    stream = openai_wire.sse_bytes(events + [{"data": "[DONE]"}])
    return (_reply(b"HTTP/1.1 200 OK", "application/json", complete),
            _reply(b"HTTP/1.1 200 OK", "text/event-stream", stream))


async def serve(stream_chunks: int = 8, port: int = 0) -> asyncio.base_events.Server:
    complete, stream = replies(stream_chunks)

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line[:15].lower() == b"content-length:":
                        length = int(line[15:])
                body = await reader.readexactly(length)
                writer.write(stream if b'"stream":true' in body.replace(b" ", b"") else complete)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    return await asyncio.start_server(handle, "127.0.0.1", port, backlog=4096, reuse_port=True)


class InstantOpenAiServer:
    """The server in a child process, so it takes no share of the test's interpreter lock."""

    def __init__(self, stream_chunks: int = 8, processes: int = 1) -> None:
        self._stream_chunks = stream_chunks
        self._count = processes
        self._processes: list[subprocess.Popen] = []
        self.url = ""

    def _start(self, port: int) -> int:
        process = subprocess.Popen([sys.executable, __file__, str(self._stream_chunks), str(port)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._processes.append(process)
        return int(process.stdout.readline())

    def __enter__(self) -> "InstantOpenAiServer":
        port = self._start(0)
        for _ in range(self._count - 1):  # more processes on the same port share the connections
            self._start(port)
        self.url = f"http://127.0.0.1:{port}"
        return self

    def __exit__(self, *exc) -> None:
        for process in self._processes:
            process.stdin.close()
            process.wait(timeout=30)


def main() -> int:
    stream_chunks = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0

    async def run() -> None:
        server = await serve(stream_chunks, port)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
