"""Checks of calls on one local engine taking their turns: calls made one after another are served in that order,
a burst of calls all answer with the answers each would give alone, without a thread each while they wait, and a
call cancelled while it waits leaves the queue.

`call(n)` makes the n-th call on the engine and returns its awaitable; call 0 is the one the others queue behind,
so make it the longest.
"""
from __future__ import annotations

import asyncio
import os

import pytest


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


async def assert_calls_are_served_in_call_order(model, call, count: int = 8, warm: bool = True):
    """Between each two calls made, a turn the test holds (a ticket of the model's queue taken there): the turn
    after call n comes only once call n has been served, and while it is held no later call is."""
    from _travik_testing import hold_turn

    if warm:
        await call(0)  # the engine loaded, the runtime's threads started
    before = thread_count()
    granted, release = hold_turn(model)
    calls, turns = [], []
    for n in range(count):
        calls.append(asyncio.ensure_future(call(n)))
        turns.append(hold_turn(model))
    await granted
    release()
    for n, (granted, release) in enumerate(turns):
        await asyncio.wait_for(granted, 60)
        assert [c.done() for c in calls[n + 1:]] == [False] * (count - n - 1), f"served before call {n}'s turn"
        # Call n was served before this turn came: it answers while the turn is held.
        await asyncio.wait_for(calls[n], 60)
        assert thread_count() < before + count // 2  # the calls still waiting hold no thread each
        release()


async def assert_a_burst_of_calls_all_answer(call, answer_of, count: int = 12, rounds: int = 3):
    """`answer_of(result)` is what is compared with the call's answer alone."""
    alone = [answer_of(await call(n)) for n in range(count)]  # also warms: the engine loaded, the threads started
    before = thread_count()
    for _ in range(rounds):
        threads = []
        futures = [asyncio.ensure_future(call(n)) for n in range(count)]  # each call made here, in this order
        for future in futures:
            future.add_done_callback(lambda _: threads.append(thread_count()))
        assert [answer_of(result) for result in await asyncio.gather(*futures)] == alone
        # Waiting calls hold no thread: not one each while they wait, however many wait.
        assert max(threads) < before + count // 2, (before, threads)


async def assert_a_cancelled_waiter_leaves_the_queue(call):
    first = asyncio.ensure_future(call(0))
    waiting = asyncio.ensure_future(call(1))
    after = asyncio.ensure_future(call(2))
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await first
    await asyncio.wait_for(after, 60)  # the cancelled call left the line: the one behind it gets its turn
