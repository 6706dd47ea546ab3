#!/usr/bin/env python3
"""An instant OpenAI-format chat server on 127.0.0.1 for load: every POST gets the same reply at once, over
keep-alive HTTP/1.1, from one asyncio loop (thousands of concurrent connections, unlike mock_http.py's thread
per connection). A body with "stream": true gets `stream_chunks` SSE chunks. Replies come from openai_wire.py,
so they are the shared mock's bytes; nothing is scripted or recorded (use mock_http.py for that).

In-process: ``with InstantOpenAiServer() as server: server.url`` (a thread runs the loop).
As a process (so a benchmark counts only its client's CPU): ``python3 instant_openai.py [STREAM_CHUNKS]`` prints
the port on its first line and serves until stdin closes.
"""
from __future__ import annotations

import asyncio
import json
import sys
import threading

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

    return await asyncio.start_server(handle, "127.0.0.1", port, backlog=4096)


class InstantOpenAiServer:
    def __init__(self, stream_chunks: int = 8) -> None:
        self._stream_chunks = stream_chunks
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self.url = ""

    def __enter__(self) -> "InstantOpenAiServer":
        self._thread.start()
        server = asyncio.run_coroutine_threadsafe(serve(self._stream_chunks), self._loop).result()
        self._server = server
        self.url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}"
        return self

    def __exit__(self, *exc) -> None:
        async def shut_down() -> None:
            self._server.close()
            handlers = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in handlers:
                task.cancel()
            await asyncio.gather(*handlers, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut_down(), self._loop).result()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()


def main() -> int:
    stream_chunks = int(sys.argv[1]) if len(sys.argv) > 1 else 8

    async def run() -> None:
        server = await serve(stream_chunks)
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
