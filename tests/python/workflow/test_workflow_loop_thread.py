"""Runs whose steps are coroutines run on their asyncio loop's thread: events sent from other threads, plain
and coroutine steps mixed, sub-workflows, step deadlines, pause, abort and cancellation mid-run, and a loop
that closes while a run is on it."""

import asyncio
import threading

import pytest

from travik import Event, StopEvent, SubWorkflowStep, Workflow, WorkflowBuilder, step

START = "travik::StartEvent"


async def test_events_sent_from_many_threads_all_reach_the_run():
    threads, per_thread = 8, 50
    total = threads * per_thread
    seen = []

    @step
    async def spread(ctx, ev):
        def send(t):
            for k in range(per_thread):
                ctx.send_event(Event("Item", k=t * per_thread + k))

        workers = [threading.Thread(target=send, args=(t,)) for t in range(threads)]
        for worker in workers:
            worker.start()
        # The loop keeps running steps while the threads send.
        await asyncio.to_thread(lambda: [worker.join() for worker in workers])

    @step(accepts=["Item"])
    async def count(ctx, ev):
        seen.append(ev.k)
        return StopEvent(result=len(seen)) if len(seen) == total else None

    result = await asyncio.wait_for((await Workflow("threads", [spread, count]).run()).result(), 20)
    assert result.result == total
    assert sorted(seen) == list(range(total))


async def test_send_event_from_a_step_on_the_loop_thread_does_not_wait():
    @step
    async def burst(ctx, ev):
        for k in range(1000):
            ctx.send_event(Event("Item", k=k))

    got = []

    @step(accepts=["Item"])
    async def take(ctx, ev):
        got.append(ev.k)
        return StopEvent(result=got[:3]) if len(got) == 1000 else None

    result = await asyncio.wait_for((await Workflow("burst", [burst, take]).run()).result(), 20)
    assert result.result == [0, 1, 2]


def mixed_steps():
    @step
    def plain(ctx, ev):
        return Event("Plain", n=ev.n + 1)

    @step(accepts=["Plain"])
    async def coroutine(ctx, ev):
        ctx.set("n", ev.n)
        return Event("Coroutine", n=ev.n * 10)

    @step(accepts=["Coroutine"])
    def finish(ctx, ev):
        return StopEvent(result=[ev.n, ctx.get("n")])

    return Workflow("mixed", [plain, coroutine, finish]), {"n": 1}, [20, 2]


def sub_workflow_in_the_middle():
    @step
    async def child_step(ctx, ev):
        await asyncio.sleep(0)
        return StopEvent(result="from the child")

    @step
    async def first(ctx, ev):
        return Event("ToChild", n=ev.n)

    @step(accepts=["child::output"])
    async def last(ctx, ev):
        return StopEvent(result=ev.to_dict())

    child = SubWorkflowStep("child", ["ToChild"], [], Workflow("inner", [child_step]))
    parent = WorkflowBuilder("outer").step(first).step(last).add_subworkflow_step(child).build()
    return parent, {"n": 5}, "from the child"


@pytest.mark.parametrize("build", [mixed_steps, sub_workflow_in_the_middle], ids=lambda f: f.__name__)
async def test_runs_that_leave_the_loop_thread_finish(build):
    workflow, start, expected = build()
    for _ in range(3):
        result = await asyncio.wait_for((await workflow.run(**start)).result(), 20)
        assert result.result == expected


async def test_the_runs_deadline_fires_on_a_run_of_coroutines():
    @step
    async def slow(ctx, ev):
        await asyncio.sleep(30)

    workflow = Workflow("slow", [slow], timeout=0.2)
    with pytest.raises(TimeoutError, match="^workflow timed out after "):
        await asyncio.wait_for((await workflow.run()).result(), 10)


async def test_pause_and_resume_mid_run():
    gate = asyncio.Event()
    started = asyncio.Event()

    @step
    async def wait_gate(ctx, ev):
        started.set()
        await gate.wait()
        return Event("Next")

    @step(accepts=["Next"])
    async def done(ctx, ev):
        return StopEvent(result="done")

    handler = await Workflow("gated", [wait_gate, done]).run()
    await asyncio.wait_for(started.wait(), 5)
    await handler.pause()
    gate.set()
    await asyncio.sleep(0.05)
    await handler.resume_in_place()
    assert (await asyncio.wait_for(handler.result(), 10)).result == "done"


async def test_abort_mid_step_cancels_the_step():
    started = asyncio.Event()
    cancelled = asyncio.Event()

    @step
    async def forever(ctx, ev):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    handler = await Workflow("forever", [forever]).run()
    await asyncio.wait_for(started.wait(), 5)
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await asyncio.wait_for(handler.result(), 5)
    await asyncio.wait_for(cancelled.wait(), 5)


async def test_cancelling_the_awaited_result_leaves_the_loop_running():
    @step
    async def forever(ctx, ev):
        await asyncio.sleep(30)

    handler = await Workflow("forever", [forever]).run()
    waiting = asyncio.ensure_future(handler.result())
    await asyncio.sleep(0.05)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting

    # The loop still serves other runs.
    @step
    async def quick(ctx, ev):
        return StopEvent(result=1)

    assert (await asyncio.wait_for((await Workflow("quick", [quick]).run()).result(), 5)).result == 1


def test_a_loop_closed_under_a_run_leaves_later_loops_working():
    started = threading.Event()

    @step
    async def idle(ctx, ev):  # the run then waits for events that never come
        started.set()

    @step
    async def quick(ctx, ev):
        return StopEvent(result="again")

    async def leave_running():
        handler = await Workflow("left", [idle]).run()
        for _ in range(10_000):
            if started.is_set():
                break
            await asyncio.sleep(0.001)
        return handler

    loop = asyncio.new_event_loop()
    handler = loop.run_until_complete(leave_running())
    assert started.is_set()
    loop.close()
    del handler  # aborts the run, whose loop can no longer run it

    async def later():
        workflow = Workflow("later", [quick])
        return [(await (await workflow.run()).result()).result for _ in range(3)]

    assert asyncio.run(later()) == ["again"] * 3
