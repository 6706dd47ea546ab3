"""The JSON-lines memory file under stress from outside: a writer killed with SIGKILL in the middle of its
appends, and several writers (processes and backends) adding, replacing and deleting on one file."""
from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from travik import JsonlBackend, Memory

# Adds entries with the given prefix, printing each id once its add has returned, and after every tenth
# add replaces an earlier entry (a rewrite of the file); with "wait", first prints "ready" and waits for a
# line on stdin, so that several writers start together.
WRITER = textwrap.dedent("""
    import asyncio, sys
    from travik import JsonlBackend, Memory

    async def main(path, prefix, count, size, wait):
        memory = Memory.local(await JsonlBackend.create(path))
        if wait:
            print("ready", flush=True)
            sys.stdin.readline()
        pad = "w" * size
        for i in range(count):
            await memory.add(f"{prefix}{i}", f"{prefix} {i} {pad}", {"n": i})
            print(f"{prefix}{i}", flush=True)
            if i % 10 == 9:
                await memory.add(f"{prefix}{i - 5}", f"{prefix} {i - 5} replaced")

    path, prefix, count, size, wait = sys.argv[1:]
    asyncio.run(main(path, prefix, int(count), int(size), wait == "wait"))
""")


def start_writer(path, prefix, count, size, wait=False):
    return subprocess.Popen(
        [sys.executable, "-c", WRITER, str(path), prefix, str(count), str(size), "wait" if wait else "go"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())


async def present(path, ids):
    """Which of `ids` a fresh backend on the file holds."""
    memory = Memory.local(await JsonlBackend.create(str(path)))
    return {i for i in ids if await memory.get(i) is not None}


async def test_a_writer_killed_during_appends_loses_nothing_acknowledged(tmp_path):
    path = tmp_path / "memory.jsonl"
    acknowledged, added_after = set(), set()
    for round_ in range(4):
        writer = start_writer(path, f"r{round_}-", 1000, 2 << 20)
        acknowledged.add(writer.stdout.readline().strip())
        # Kill while the next line is being written: once the file starts growing again.
        size = path.stat().st_size
        deadline = time.monotonic() + 10
        while path.stat().st_size == size and time.monotonic() < deadline and writer.poll() is None:
            pass
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
        acknowledged.update(line.strip() for line in writer.stdout.read().splitlines())
        writer.stdout.close()
        writer.stdin.close()

        # Reopen and add: the new entry must not run into a cut-off line, here or at the next reopen.
        memory = Memory.local(await JsonlBackend.create(str(path)))
        await memory.add(f"after-{round_}", "added after the kill")
        added_after.add(f"after-{round_}")
        assert path.read_bytes().endswith(b"\n")
        assert await present(path, acknowledged | added_after) == acknowledged | added_after
    assert len(acknowledged) >= 4


async def test_two_processes_adding_to_one_file_keep_every_add(tmp_path):
    path = tmp_path / "memory.jsonl"
    writers = [start_writer(path, prefix, 200, 64, wait=True) for prefix in ("a", "b")]
    for writer in writers:
        assert writer.stdout.readline().strip() == "ready"
    for writer in writers:
        writer.stdin.write("go\n")
        writer.stdin.flush()
    acknowledged = set()
    for writer in writers:
        out, _ = writer.communicate()
        assert writer.returncode == 0
        acknowledged.update(out.split())
    assert len(acknowledged) == 400
    assert await present(path, acknowledged) == acknowledged
    memory = Memory.local(await JsonlBackend.create(str(path)))
    for prefix in "ab":
        for i in range(4, 200, 10):
            assert (await memory.get(f"{prefix}{i}"))["text"] == f"{prefix} {i} replaced"


async def test_two_backends_in_one_process_see_each_others_changes(tmp_path):
    path = str(tmp_path / "memory.jsonl")
    first = Memory.local(await JsonlBackend.create(path))
    second = Memory.local(await JsonlBackend.create(path))

    async def add_all(memory, prefix):
        for i in range(200):
            await memory.add(f"{prefix}{i}", f"text {i}")

    await asyncio.gather(add_all(first, "a"), add_all(second, "b"))
    ids = {f"{p}{i}" for p in "ab" for i in range(200)}
    assert await present(tmp_path / "memory.jsonl", ids) == ids

    # A delete and an update by one writer are kept by the other's next change, and seen by it after.
    assert await first.delete("a1")
    await first.add("a2", "updated")
    await second.add("b-new", "new")
    assert await second.get("a1") is None
    assert (await second.get("a2"))["text"] == "updated"
    await second.add("b3", "updated too")
    await first.add("a-new", "new")
    assert (await first.get("b3"))["text"] == "updated too"

    reopened = Memory.local(await JsonlBackend.create(path))
    assert await reopened.count() == 401
    assert await reopened.get("a1") is None
    assert (await reopened.get("a2"))["text"] == "updated"
    assert (await reopened.get("b3"))["text"] == "updated too"
