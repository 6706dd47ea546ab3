"""A loop closed while travik calls still wait on it: what those calls held is given back, so the interpreter
ends without nanobind's "leaked" report."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import asyncio
    from travik import StopEvent, Workflow, step

    async def main():
        never = asyncio.get_running_loop().create_future()

        @step
        async def wait(ctx, ev):
            await never
            return StopEvent(result=1)

        handler = await Workflow("w", [wait]).run()
        asyncio.ensure_future(handler.result())
        await asyncio.sleep(0.05)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.close()
    """
)


# The bridge's table of running loop tasks holds each task until its done-callback runs, and a task of a
# closed loop never gets there: the task, its coroutine's frame (the step's Context and Event) and the
# native run waiting on it stay for the life of the process.
@pytest.mark.xfail(strict=True, reason="loop tasks of a closed loop stay held by the bridge")
def test_closing_a_loop_with_a_step_still_waiting():
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60, env=dict(os.environ)
    )
    assert done.returncode == 0, done.stderr
    assert "leaked" not in done.stderr, done.stderr
