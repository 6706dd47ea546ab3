"""Calls per second of the `openai` package's async client against a running loopback server.

Run by travik_provider_bench against its own server, so both clients meet the same instant answers:
    python3 openai_client_calls.py PORT CONCURRENCY TOTAL
Prints one number, or "skipped: ..." when the package is not installed (it is a benchmark peer only).
"""
import asyncio
import sys
import time


async def main(port: int, concurrency: int, total: int) -> None:
    try:
        import openai
    except ImportError:
        print("skipped: pip install openai to compare")
        return
    client = openai.AsyncOpenAI(api_key="sk-bench", base_url=f"http://127.0.0.1:{port}/v1", max_retries=0)
    messages = [{"role": "user", "content": "What is the capital of France?"}]
    remaining = total

    async def worker() -> None:
        nonlocal remaining
        while remaining > 0:
            remaining -= 1
            await client.chat.completions.create(model="gpt-4.1", messages=messages)

    for _ in range(50):  # warm the connection pool
        await client.chat.completions.create(model="gpt-4.1", messages=messages)
    begin = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    print(f"{total / (time.perf_counter() - begin):.0f}")
    await client.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
