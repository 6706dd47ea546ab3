"""How often the running event loop took a turn while an awaitable ran: a native call that held the loop (or the
interpreter lock) while it waited leaves the count at zero, whatever the machine's speed.

``result, turns = await loop_turns_during(model.complete(...))``
"""
import asyncio


async def loop_turns_during(awaitable):
    turns = 0

    async def tick():
        nonlocal turns
        while True:
            turns += 1
            await asyncio.sleep(0)

    ticking = asyncio.ensure_future(tick())
    await asyncio.sleep(0)  # the ticker's first turn comes before the count starts
    start = turns
    try:
        result = await awaitable
    finally:
        ticking.cancel()
    return result, turns - start
