"""Pause at an input request, snapshot, and resume in a fresh interpreter to the same result."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

from travik import Workflow

from test_workflow_runs import _wait_for_input_request, input_steps

RESUME_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    sys.path.insert(0, {tests!r})
    from travik import Workflow
    from test_workflow_runs import input_steps

    async def main():
        snapshot = sys.stdin.read()
        handler = await Workflow.resume(snapshot, input_steps())
        await handler.respond_to_input("r1", {{"name": "Ada"}})
        print((await handler.result()).result)

    asyncio.run(main())
    """
)


async def _snapshot_at_input():
    handler = await Workflow("human", input_steps()).run()
    await asyncio.wait_for(_wait_for_input_request(handler), 5)
    snapshot = await handler.snapshot()
    await handler.abort()
    return snapshot


async def test_snapshot_is_json_and_resumes_in_process():
    snapshot = await _snapshot_at_input()
    assert isinstance(json.loads(snapshot), dict)
    handler = await Workflow.resume(snapshot, input_steps())
    await handler.respond_to_input("r1", {"name": "Ada"})
    assert (await handler.result()).result == "hello Ada"


async def test_resume_in_a_fresh_interpreter():
    snapshot = await _snapshot_at_input()
    script = RESUME_SCRIPT.format(tests=os.path.dirname(__file__))
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    out, err = await asyncio.wait_for(proc.communicate(snapshot.encode()), 60)
    assert proc.returncode == 0, err.decode()
    assert out.decode().strip() == "hello Ada"


@pytest.mark.parametrize(
    "text, message",
    [
        ("not json", "^Workflow error: serialization error: "),
        ('{"version": 9}', "Workflow error: "),
    ],
)
async def test_bad_snapshots_are_refused_before_anything_starts(text, message):
    with pytest.raises(RuntimeError, match=message):
        Workflow.resume(text, input_steps())
