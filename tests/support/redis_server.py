"""A real redis-server (or valkey-server) on a free loopback port, for tests of the Valkey stores.

    with RedisServer() as server:   # skips the test (pytest.skip) when neither binary is installed
        server.url                  # "redis://127.0.0.1:<port>"
        server.command("TTL", key)  # one command over a plain socket, the reply decoded
"""
from __future__ import annotations

import shutil
import socket
import subprocess
import tempfile
import time


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _read_reply(stream):
    line = stream.readline()
    kind, rest = line[:1], line[1:-2]
    if kind in (b"+", b"-"):
        return rest.decode()
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        data = stream.read(size + 2)[:-2]
        return data
    if kind == b"*":
        size = int(rest)
        return None if size < 0 else [_read_reply(stream) for _ in range(size)]
    raise ValueError(f"unexpected reply {line!r}")


class RedisServer:
    def __init__(self) -> None:
        self.binary = shutil.which("redis-server") or shutil.which("valkey-server")
        self.process = None
        self.port = 0
        self._dir = None

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}"

    def start(self) -> "RedisServer":
        import pytest

        if self.binary is None:
            pytest.skip("redis-server is not installed")
        self._dir = tempfile.TemporaryDirectory()
        for _ in range(5):  # the port is free a moment before the server binds it
            self.port = _free_port()
            self.process = subprocess.Popen(
                [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", self._dir.name],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                    return self
                except OSError:
                    time.sleep(0.01)
            self.process.kill()
            self.process.wait()
        raise RuntimeError("redis-server did not start")

    def stop(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None
        if self._dir is not None:
            self._dir.cleanup()

    def command(self, *args):
        """Sends one command (str or bytes arguments) and returns its decoded reply."""
        parts = [arg.encode() if isinstance(arg, str) else arg for arg in args]
        wire = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
        with socket.create_connection(("127.0.0.1", self.port)) as sock:
            sock.sendall(wire)
            with sock.makefile("rb") as stream:
                return _read_reply(stream)

    def __enter__(self) -> "RedisServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
