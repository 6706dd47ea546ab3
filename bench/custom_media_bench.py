"""The cost of a typed media call through a Python subclass host: `await provider.generate_image(request)` on a
CustomProvider subclass (request copied, native task, the request turned into a dict, the host's coroutine run on
the caller's loop, its answer read back into an ImageResult), against a direct `await` of the same `async def`
method with a ready dict.

Prints, at concurrency 1 and 64: calls per second, microseconds per call, and the time added per call; asserts
nothing. Goals: at most 20 µs added per call at concurrency 1, at least 20k calls/s at concurrency 64.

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


async def main():
    provider = Images("bench")
    typed = lambda: CustomProvider.generate_image(provider, REQUEST)  # noqa: E731  (the native path)
    direct = lambda: provider.__class__.generate_image(provider, REQUEST_DICT)  # noqa: E731
    for _ in range(500):  # warm the runtime and the loop hand-off
        await typed()
    print(f"{'concurrency':>11} {'typed µs':>9} {'direct µs':>10} {'added µs':>9} {'typed/s':>9} {'ratio':>7}")
    for concurrency in (1, 64):
        typed_s = await run(typed, concurrency)
        direct_s = await run(direct, concurrency)
        print(f"{concurrency:>11} {typed_s * 1e6:>9.1f} {direct_s * 1e6:>10.2f} {(typed_s - direct_s) * 1e6:>9.1f} "
              f"{1 / typed_s:>9.0f} {typed_s / direct_s:>7.1f}")


if __name__ == "__main__":
    asyncio.run(main())
