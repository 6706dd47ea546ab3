"""Runs work in a child forked from this interpreter, bounded: a child that hangs is killed by its alarm and
reported as such, so a test fails instead of waiting. The work's JSON-able result comes back through a pipe.

    child = ForkedChild(lambda: asyncio.run(calls()))   # forked now; runs while the parent goes on
    ...                                                  # the parent's own work
    assert child.result() == [...]
"""
from __future__ import annotations

import json
import os
import signal


class ForkedChild:
    def __init__(self, work, timeout: int = 20) -> None:
        read_end, write_end = os.pipe()
        self._pid = os.fork()
        if self._pid == 0:  # the child: never returns
            os.close(read_end)
            signal.alarm(timeout)
            try:
                out = {"value": work()}
            except BaseException as problem:  # noqa: BLE001 (reported to the parent)
                out = {"raised": f"{type(problem).__name__}: {problem}"}
            os.write(write_end, json.dumps(out).encode())
            os._exit(0)
        os.close(write_end)
        self._read_end = read_end

    def result(self):
        chunks = []
        while chunk := os.read(self._read_end, 1 << 16):
            chunks.append(chunk)
        os.close(self._read_end)
        _, status = os.waitpid(self._pid, 0)
        if os.WIFSIGNALED(status):
            raise AssertionError(f"the forked child died of signal {os.WTERMSIG(status)} (SIGALRM: it hung)")
        out = json.loads(b"".join(chunks))
        if "raised" in out:
            raise AssertionError(f"the forked child raised {out['raised']}")
        return out["value"]
