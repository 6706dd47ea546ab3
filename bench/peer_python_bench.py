"""Python round trip of a trivial remote sub-workflow over gRPC on loopback, in µs per call at 1 and at 64 calls
in flight, beside the same one-step workflow run locally in this process.

The remote side is a native peer in a child process (tests/support/peer_native.py, built with the test
extensions) running the workflow engine, whose registered native step answers 42; one `TravikPeerClient` per call in flight, since calls on one
client run one at a time. Run after a build: PYTHONPATH=build/dev/python python bench/peer_python_bench.py
"""
import asyncio
import importlib.util
import json
import pathlib
import subprocess
import sys
import time

from travik import StartEvent, StopEvent, SubWorkflowRequest, TravikPeerClient, Workflow, step

HELPER = pathlib.Path(__file__).resolve().parents[1] / "tests" / "support" / "peer_native.py"
CALLS = 2_000


async def per_call_us(call, concurrency):
    per_worker = CALLS // concurrency

    async def worker(index):
        for _ in range(per_worker):
            await call(index)

    await asyncio.gather(*(worker(i) for i in range(concurrency)))  # warm-up
    start = time.perf_counter()
    await asyncio.gather(*(worker(i) for i in range(concurrency)))
    return (time.perf_counter() - start) / (per_worker * concurrency) * 1e6


async def main(port):
    request = SubWorkflowRequest("bench", ["engine_answer"])
    clients = [await TravikPeerClient.connect(f"http://127.0.0.1:{port}", "bench") for _ in range(64)]

    async def remote(index):
        reply = await clients[index].invoke_sub_workflow(request)
        assert reply.result_value() == 42

    @step
    async def answer(ctx, ev: StartEvent):
        return StopEvent(result=42)

    workflow = Workflow("bench", [answer])

    async def local(index):
        assert (await (await workflow.run()).result()).result == 42

    print(f"{'concurrency':>11} {'remote gRPC µs/call':>20} {'local µs/call':>14} {'ratio':>6}")
    for concurrency in (1, 64):
        remote_us = await per_call_us(remote, concurrency)
        local_us = await per_call_us(local, concurrency)
        print(f"{concurrency:>11} {remote_us:>20.1f} {local_us:>14.1f} {remote_us / local_us:>6.2f}")


if __name__ == "__main__":
    # Looked up, never imported here: the helper's extension and `travik` cannot share a process.
    if importlib.util.find_spec("_travik_peer_testing") is None:
        print("skipped: the native peer helper needs the test extensions (a dev build)")
        sys.exit(0)
    helper = subprocess.Popen([sys.executable, str(HELPER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    helper.stdin.write(json.dumps({"op": "serve", "engine": True}) + "\n")
    helper.stdin.flush()
    try:
        asyncio.run(main(json.loads(helper.stdout.readline())["port"]))
    finally:
        helper.stdin.close()
        helper.wait(timeout=30)
