"""The cost of a typed media call through a Python subclass host: `await provider.generate_image(request)` on a
CustomProvider subclass (request copied, native task, the request turned into a dict, the host's coroutine run on
the caller's loop, its answer read back into an ImageResult), against a direct `await` of the same `async def`
method with a ready dict.

A typed call made on the loop's thread runs as one task of that loop, awaiting the host's coroutine in place. Two
more rows put it in context, side by side in one run:
- "native route": the same call through a bridge-runtime task (blocking setup, the coroutine handed to the loop,
  the worker resumed), which is what every typed call cost before; it needs the test hooks module
  (`_travik_testing`, built with the tests) and is skipped without it;
- "task floor": `await loop.create_task(...)` of the direct call, the least any call that hands back an asyncio
  future costs.

Prints, at concurrency 1 and 64: microseconds per call, the time added over a direct await, calls per second and
the ratio to the direct await; asserts nothing. Goals: at most 20 µs added per call at concurrency 1, at least 20k
calls/s at concurrency 64.

Run with the build's module on the path: PYTHONPATH=build/dev/python python bench/custom_media_bench.py
"""
import asyncio
import time

from travik import CustomProvider, ImageRequest

ANSWER = {"images": [{"media": {"url": "https://x/i.png", "media_type": {"type": "png"}, "metadata": None},
                      "width": 512, "height": 512}],
          "timing": {"total_ms": 3}, "cost": 0.001, "metadata": {"seed": 7}}
REQUEST = ImageRequest(prompt="a lighthouse at dusk", width=512, height=512, parameters={"steps": 4})
REQUEST_DICT = {"prompt": "a lighthouse at dusk", "width": 512, "height": 512, "parameters": {"steps": 4}}
CALLS = 20_000


class Images(CustomProvider):
    async def generate_image(self, request):
        return ANSWER


async def run(call, concurrency):
    per_worker = CALLS // concurrency

    async def worker():
        for _ in range(per_worker):
            await call()

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return (time.perf_counter() - start) / (per_worker * concurrency)


def native_route(provider):
    try:
        import _travik_testing as hooks
    except ImportError:
        return None
    return lambda: hooks.custom_generate_image_native(provider, REQUEST.prompt, False)


async def main():
    provider = Images("bench")
    loop = asyncio.get_running_loop()
    direct = lambda: provider.__class__.generate_image(provider, REQUEST_DICT)  # noqa: E731
    rows = [("typed call", lambda: CustomProvider.generate_image(provider, REQUEST)),
            ("native route", native_route(provider)),
            ("task floor", lambda: loop.create_task(direct()))]
    rows = [(name, call) for name, call in rows if call is not None]
    for _, call in rows:
        for _ in range(500):  # warm the runtime and the loop hand-off
            await call()
    print(f"{'concurrency':>11} {'':<13} {'µs/call':>9} {'added µs':>9} {'calls/s':>9} {'ratio':>7}")
    for concurrency in (1, 64):
        direct_s = await run(direct, concurrency)
        print(f"{concurrency:>11} {'direct await':<13} {direct_s * 1e6:>9.2f} {0:>9.1f} {1 / direct_s:>9.0f} {1:>7.1f}")
        for name, call in rows:
            took = await run(call, concurrency)
            print(f"{'':>11} {name:<13} {took * 1e6:>9.1f} {(took - direct_s) * 1e6:>9.1f} {1 / took:>9.0f} "
                  f"{took / direct_s:>7.1f}")


if __name__ == "__main__":
    asyncio.run(main())
