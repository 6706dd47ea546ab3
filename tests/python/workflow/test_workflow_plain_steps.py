"""Plain `def` steps: they run off the loop's thread (so they may block while the loop goes on), their deadline
fires while they still run, their failures and stream records read as they always have, the events they take
and return keep their data, runs that mix them with coroutine steps run every step in order, and a step that ends
after its run (aborted) or its loop (closed) is gone reports nothing and leaves later runs working."""

import asyncio
import os
import subprocess
import sys
import threading

import pytest

from travik import Event, StopEvent, Workflow, WorkflowBuilder, step

START = "travik::StartEvent"


async def run_to_end(workflow, **start):
    return await asyncio.wait_for((await workflow.run(**start)).result(), 20)


@pytest.fixture
def gate():
    """A thread event that held plain steps wait on; set when the test ends, so no kept thread stays blocked."""
    event = threading.Event()
    yield event
    event.set()


# Each way a plain step is run: handed off from a run on the loop, as a task with a deadline, with a concurrency
# limit, and beside a sub-workflow (a run of the worker pool).
def plain_only(body):
    return Workflow("plain", [step(body, accepts=[START])])


def with_deadline(body):
    return WorkflowBuilder("deadline").step(step(body, accepts=[START])).step_timeout(30).build()


def with_limit(body):
    return Workflow("limited", [step(body, accepts=[START], max_concurrency=1)])


def beside_a_child(body):
    from travik import SubWorkflowStep

    @step
    def child_step(ctx, ev):
        return StopEvent(result="child")

    child = SubWorkflowStep("child", ["Never"], [], Workflow("inner", [child_step]))
    return WorkflowBuilder("outer").step(step(body, accepts=[START])).add_subworkflow_step(child).build()


def after_a_plain_step(body):
    # The step the loop routes where the plain step before it ended, off its own thread.
    def lead(ctx, ev):
        return Event("Then")

    return Workflow("after", [step(lead, accepts=[START]), step(body, accepts=["Then"])])


SHAPES = [plain_only, with_deadline, with_limit, beside_a_child, after_a_plain_step]


def fanned_out(body):
    # Two of it, queued one behind the other where the fanning step ended.
    def split(ctx, ev):
        return [Event("Item", k=0), Event("Item", k=1)]

    return Workflow("fanned", [step(split, accepts=[START]), step(body, accepts=["Item"])])


@pytest.mark.parametrize("shape", SHAPES + [fanned_out], ids=lambda f: f.__name__)
async def test_a_plain_step_runs_off_the_loop_thread_and_may_block(shape):
    loop_thread = threading.get_ident()
    released = threading.Event()
    ticks = []

    def blocking(ctx, ev):
        # Blocks its thread until the loop has ticked: a step on the loop's thread would never see that.
        assert released.wait(20)
        return StopEvent(result=threading.get_ident())

    async def ticker():
        while len(ticks) < 3:
            ticks.append(None)
            await asyncio.sleep(0)
        released.set()

    ticking = asyncio.ensure_future(ticker())
    ran_on = await run_to_end(shape(blocking))
    await ticking
    assert ran_on.result != loop_thread
    assert len(ticks) == 3


@pytest.mark.parametrize("deadline", [None, 30], ids=["handed_off", "with_deadline"])
async def test_plain_steps_blocking_on_each_other_all_run(deadline):
    # Each of many steps waits until all have started: none may wait behind another for a thread.
    width = 40
    barrier = threading.Barrier(width)
    done = []

    def split(ctx, ev):
        return [Event("Item", k=k) for k in range(width)]

    def work(ctx, ev):
        barrier.wait(20)
        return Event("Done", k=ev.k)

    def gather(ctx, ev):
        done.append(ev.k)
        return StopEvent(result=sorted(done)) if len(done) == width else None

    builder = WorkflowBuilder("barrier").step(step(split, accepts=[START]))
    builder = builder.step(step(work, accepts=["Item"])).step(step(gather, accepts=["Done"]))
    if deadline:
        builder = builder.step_timeout(deadline)
    assert (await run_to_end(builder.build())).result == list(range(width))


async def test_a_plain_steps_deadline_fires_while_it_still_runs(gate):
    def stuck(ctx, ev):
        gate.wait(20)

    workflow = WorkflowBuilder("slow").step(step(stuck, accepts=[START])).step_timeout(0.05).build()
    with pytest.raises(RuntimeError, match="^Workflow error: step 'stuck' timed out after 50ms$"):
        await run_to_end(workflow)
    gate.set()

    # Later runs are served as before.
    def quick(ctx, ev):
        return StopEvent(result="again")

    assert (await run_to_end(Workflow("quick", [step(quick, accepts=[START])]))).result == "again"


async def test_the_runs_deadline_fires_while_a_later_plain_step_still_runs(gate):
    def lead(ctx, ev):
        return Event("Then")

    def stuck(ctx, ev):
        gate.wait(20)

    workflow = Workflow("slow", [step(lead, accepts=[START]), step(stuck, accepts=["Then"])], timeout=0.2)
    with pytest.raises(TimeoutError, match="^workflow timed out after "):
        await run_to_end(workflow)


def raise_value(ctx, ev):
    raise ValueError("bad input")


def raise_key(ctx, ev):
    return {}["k"]


def raise_exit(ctx, ev):
    raise SystemExit(3)


def return_number(ctx, ev):
    return 42


def return_bad_list(ctx, ev):
    return [Event("A"), 3]


FAILURES = [
    (raise_value, "Workflow error: ValueError: bad input"),
    (raise_key, "Workflow error: KeyError: 'k'"),
    (raise_exit, "Workflow error: SystemExit: 3"),
    (
        return_number,
        "Workflow error: step must return an Event, list of Events, or None: 'int' object is not an instance of "
        "'Event'",
    ),
    (return_bad_list, "Workflow error: 'int' object is not an instance of 'Event'"),
]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("body, text", FAILURES, ids=[f.__name__ for f, _ in FAILURES])
async def test_a_failing_plain_step_fails_the_run_with_its_text(shape, body, text):
    handler = await shape(body).run()
    records = []

    async def read():
        async for event in handler.stream_events():
            if event.event_type == "travik::lifecycle":
                records.append(event.to_dict())

    reading = asyncio.ensure_future(read())
    with pytest.raises(RuntimeError) as raised:
        await asyncio.wait_for(handler.result(), 20)
    await asyncio.wait_for(reading, 20)
    assert str(raised.value) == f"Workflow error: step '{body.__name__}' failed: {text}"
    failed = [record for record in records if record["kind"] == "step_failed"]
    assert [(r["step_name"], r["error"]) for r in failed] == [(body.__name__, text)]


async def streamed_records(handler):
    """The run's lifecycle and progress records as it streams them: (kind, step or event) and
    ("progress", label, current)."""
    seen = []
    async for event in handler.stream_events():
        record = event.to_dict()
        if event.event_type == "travik::lifecycle":
            seen.append((record["kind"], record.get("step_name") or record.get("event_type")))
        elif event.event_type == "travik::ProgressEvent":
            seen.append(("progress", record["label"], record["current"]))
    return seen


async def test_a_plain_chain_streams_its_records_in_order():
    def first(ctx, ev):
        return Event("Next", n=ev.n + 1)

    def second(ctx, ev):
        return StopEvent(result=ev.n * 10)

    workflow = Workflow("chain", [step(first, accepts=[START]), step(second, accepts=["Next"])])
    handler = await workflow.run(n=1)
    seen = await streamed_records(handler)
    assert (await handler.result()).result == 20
    assert seen == [
        ("event_routed", START),
        ("step_started", "first"),
        ("step_completed", "first"),
        ("progress", "first", 1),
        ("event_routed", "Next"),
        ("step_started", "second"),
        ("step_completed", "second"),
        ("progress", "second", 2),
        ("event_routed", "travik::StopEvent"),
    ]


def kinds_chain(kinds):
    """A chain with one link per letter of `kinds`: "p" a plain step, "a" a coroutine step."""
    steps = []
    for i, kind in enumerate(kinds):
        last = i == len(kinds) - 1

        def body(ctx, ev, i=i, last=last):
            return StopEvent(result=ev.n + i) if last else Event(f"E{i + 1}", n=ev.n + i)

        async def run(ctx, ev, body=body):
            return body(ctx, ev)

        chosen = run if kind == "a" else body
        chosen.__name__ = f"s{i}"
        steps.append(step(chosen, accepts=[START if i == 0 else f"E{i}"]))
    return Workflow("kinds", steps)


@pytest.mark.parametrize("kinds", ["ppp", "pap", "app", "ppa", "papa"])
async def test_a_chain_of_both_kinds_streams_its_records_in_order(kinds):
    handler = await kinds_chain(kinds).run(n=1)
    seen = await streamed_records(handler)
    assert (await handler.result()).result == 1 + sum(range(len(kinds)))
    expected = []
    for i in range(len(kinds)):
        expected += [
            ("event_routed", START if i == 0 else f"E{i}"),
            ("step_started", f"s{i}"),
            ("step_completed", f"s{i}"),
            ("progress", f"s{i}", i + 1),
        ]
    assert seen == expected + [("event_routed", "travik::StopEvent")]


async def test_events_keep_their_data_through_plain_steps():
    kept = []

    def fan(ctx, ev):
        out = Event("Both", text=ev.text, items=[1, 2])
        kept.append(out)  # still referenced here: returning it must not empty it
        return out

    def left(ctx, ev):
        return Event("Side", side="left", text=ev.text, items=ev.items)

    def right(ctx, ev):
        return Event("Side", side="right", text=ev.text, items=ev.items)

    sides = {}

    def join(ctx, ev):
        sides[ev.side] = (ev.text, ev.items)
        return StopEvent(result=dict(sides)) if len(sides) == 2 else None

    workflow = Workflow(
        "data",
        [
            step(fan, accepts=[START]),
            step(left, accepts=["Both"]),
            step(right, accepts=["Both"]),
            step(join, accepts=["Side"]),
        ],
    )
    result = await run_to_end(workflow, text="hello")
    assert result.result == {"left": ["hello", [1, 2]], "right": ["hello", [1, 2]]}
    assert kept[0].text == "hello" and kept[0].items == [1, 2]


async def test_a_plain_step_returning_its_own_event_passes_it_on():
    def echo(ctx, ev):
        return ev if ev.event_type == "Again" else Event("Again", n=ev.n)

    def finish(ctx, ev):
        return StopEvent(result=ev.n)

    workflow = Workflow("echo", [step(echo, accepts=[START]), step(finish, accepts=["Again"])])
    assert (await run_to_end(workflow, n=7)).result == 7


def alternate(length, first_async):
    """A chain whose links alternate between coroutine and plain steps, each noting where it ran."""
    order = []
    steps = []
    for i in range(length):
        last = i == length - 1
        is_async = (i % 2 == 0) == first_async

        def make(i=i, last=last, is_async=is_async):
            def body(ctx, ev):
                order.append((i, "async" if is_async else "plain", threading.get_ident()))
                ctx.set(f"n{i}", i)
                return StopEvent(result=[ctx.get(f"n{k}") for k in range(length)]) if last else Event(f"E{i + 1}")

            if is_async:

                async def run(ctx, ev):
                    return body(ctx, ev)

                run.__name__ = f"s{i}"
                return step(run, accepts=[START if i == 0 else f"E{i}"])
            body.__name__ = f"s{i}"
            return step(body, accepts=[START if i == 0 else f"E{i}"])

        steps.append(make())
    return Workflow("alternating", steps), order


@pytest.mark.parametrize("first_async", [True, False], ids=["async_first", "plain_first"])
async def test_a_run_mixing_plain_and_async_steps_runs_each_in_order_where_it_belongs(first_async):
    loop_thread = threading.get_ident()
    workflow, order = alternate(9, first_async)
    for _ in range(2):
        order.clear()
        assert (await run_to_end(workflow)).result == list(range(9))
        assert [i for i, _, _ in order] == list(range(9))
        assert all((thread == loop_thread) == (kind == "async") for _, kind, thread in order)


async def test_runs_of_plain_steps_side_by_side_on_one_loop():
    def make_chain(tag, length=20):
        steps = []
        for i in range(length):

            def body(ctx, ev, i=i):
                return StopEvent(result=(tag, ev.n + i)) if i == length - 1 else Event(f"{tag}{i + 1}", n=ev.n + i)

            body.__name__ = f"{tag}{i}"
            steps.append(step(body, accepts=[START if i == 0 else f"{tag}{i}"]))
        return Workflow(tag, steps)

    chains = [make_chain(f"c{k}_") for k in range(6)]
    results = await asyncio.gather(*(run_to_end(chain, n=k) for k, chain in enumerate(chains)))
    assert [r.result for r in results] == [[f"c{k}_", k + sum(range(20))] for k in range(6)]


@pytest.mark.parametrize("outcome", ["returns", "raises"])
async def test_a_plain_step_that_ends_after_its_run_was_aborted_reports_nothing(capfd, gate, outcome):
    started = threading.Event()
    finished = threading.Event()

    def held(ctx, ev):
        started.set()
        gate.wait(20)
        finished.set()
        if outcome == "raises":
            raise ValueError("too late")
        return StopEvent(result="too late")

    handler = await Workflow("held", [step(held, accepts=[START])]).run()
    await asyncio.wait_for(asyncio.to_thread(started.wait, 20), 30)
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await asyncio.wait_for(handler.result(), 20)
    gate.set()
    await asyncio.wait_for(asyncio.to_thread(finished.wait, 20), 30)

    # A later run through the same loop takes the late result's delivery with it.
    def quick(ctx, ev):
        return StopEvent(result="next")

    assert (await run_to_end(Workflow("quick", [step(quick, accepts=[START])]))).result == "next"
    assert "too late" not in capfd.readouterr().err


def test_a_loop_closed_while_a_plain_step_runs_leaves_later_loops_working(gate):
    started = threading.Event()
    finished = threading.Event()

    def held(ctx, ev):
        started.set()
        gate.wait(20)
        finished.set()
        return StopEvent(result="lost")

    def quick(ctx, ev):
        return StopEvent(result="again")

    async def leave_running():
        handler = await Workflow("left", [step(held, accepts=[START])]).run()
        await asyncio.to_thread(started.wait, 20)
        return handler

    loop = asyncio.new_event_loop()
    handler = loop.run_until_complete(leave_running())
    loop.close()
    gate.set()  # its result comes back to a loop that is gone
    assert finished.wait(20)
    del handler

    async def later():
        workflow = Workflow("later", [step(quick, accepts=[START])])
        return [(await run_to_end(workflow)).result for _ in range(3)]

    assert asyncio.run(later()) == ["again"] * 3


def test_a_loop_closed_while_a_plain_step_runs_takes_its_run_no_further(gate):
    started = threading.Event()
    finished = threading.Event()
    went_on = threading.Event()

    def held(ctx, ev):
        started.set()
        gate.wait(20)
        finished.set()
        return Event("Then")

    def after(ctx, ev):
        went_on.set()
        return StopEvent(result="went on")

    async def leave_running():
        workflow = Workflow("left", [step(held, accepts=[START]), step(after, accepts=["Then"])])
        handler = await workflow.run()
        await asyncio.to_thread(started.wait, 20)
        return handler

    loop = asyncio.new_event_loop()
    handler = loop.run_until_complete(leave_running())
    loop.close()
    gate.set()
    assert finished.wait(20)
    # The next step would follow within microseconds of the first one's end; a second is ample to see it did not.
    assert not went_on.wait(1)
    del handler


EXIT_DURING_A_CHAIN = """
import asyncio, threading
from travik import Event, Workflow, step

reached = threading.Event()
count = [0]

def again(ctx, ev):
    count[0] += 1
    if count[0] == 50:
        reached.set()
    return Event("Again")

workflow = Workflow("endless", [step(again, accepts=["travik::StartEvent", "Again"])], timeout=600)

async def serve():
    await (await workflow.run()).result()

threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()
assert reached.wait(60)
print("leaving mid-chain")
"""


def test_a_process_leaving_while_a_chain_of_plain_steps_runs_exits_cleanly():
    # The chain goes on on a kept thread, with no asyncio loop between its steps, while the interpreter exits.
    env = {key: value for key, value in os.environ.items() if key != "TRAVIK_LOG"}
    done = subprocess.run(
        [sys.executable, "-c", EXIT_DURING_A_CHAIN], env=env, capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stdout.strip()) == (0, "leaving mid-chain"), done.stderr
