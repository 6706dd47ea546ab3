"""Two travik processes on loopback: a peer server in a child process, called from this one over gRPC.

The child runs a small workflow of its own whose step keeps a live `Report` in the run's session registry,
shares that registry with its peer server and serves on 127.0.0.1. The parent then asks the peer to run a
sub-workflow from the peer's registered steps, fetches the report's bytes by its key (the value stays with its
owner) and releases it. Offline, a couple of seconds.

A peer only runs steps that native code registered in its own process (`travik.registered_step_ids()`); steps
are never shipped over the wire, and a peer without them answers with a clear refusal.

Run without a peer token only on a trusted network: set TRAVIK_PEER_TOKEN in both processes to require one.

    PYTHONPATH=build/dev/python .venv/bin/python examples/peer_two_process.py
"""
import asyncio
import contextvars
import json
import os
import socket
import subprocess
import sys

import travik
from travik import PeerError, StartEvent, StopEvent, SubWorkflowRequest, TravikPeerClient, TravikPeerServer, Workflow, step


class Report:
    """A live object with a byte form: it stays on its node, and peers fetch its bytes by key."""

    def __init__(self, text):
        self.text = text

    def __travik_serialize__(self):
        return self.text.encode()


def current_session_handle():
    """The session registry of the running step, as the workflow layer hands it to its steps."""
    for var, value in contextvars.copy_context().items():
        if var.name == "_travik_session_registry" and value is not None:
            return value
    raise RuntimeError("not inside a workflow step")


async def serve(port):
    shared = {}

    @step
    async def build_report(ctx, ev: StartEvent):
        shared["registry"] = current_session_handle()
        return StopEvent(result={"report": Report(f"quarterly report for {ev.team}")})

    result = await (await Workflow("reports", [build_report]).run(team="peers")).result()
    (key,) = [str(k) for k in result.session_refs.keys()]  # the report's registry key

    server = TravikPeerServer("report-node")
    server.with_session_refs(shared["registry"])  # remote peers see what this node's runs keep
    serving = server.serve(f"127.0.0.1:{port}")
    for _ in range(500):  # the listener binds in the background: wait until it answers
        try:
            await TravikPeerClient.connect(f"http://127.0.0.1:{port}", "self-check")
            break
        except PeerError:
            await asyncio.sleep(0.01)
    print(json.dumps({"key": key, "steps": travik.registered_step_ids()}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent closes stdin
    serving.cancel()


async def call(port, peer):
    client = await TravikPeerClient.connect(f"http://127.0.0.1:{port}", "example-caller")
    steps = peer["steps"] or ["report.summarize"]
    try:
        reply = await client.invoke_sub_workflow(SubWorkflowRequest("summary", steps, input={"team": "peers"}))
        print("remote sub-workflow result:", reply.result_value() if reply.error is None else reply.error)
    except PeerError as refusal:
        print("remote sub-workflow refused (the peer registered no native steps):", refusal)
    payload = await client.deref_session_ref(peer["key"])
    # The owner's byte form of a live object: its type name, prefixed by that name's length as four big-endian
    # bytes, then the bytes of its `__travik_serialize__`.
    name_length = int.from_bytes(payload[:4], "big")
    type_name, body = payload[4:4 + name_length].decode(), payload[4 + name_length:]
    print(f"remote report ({type_name}, {len(payload)} bytes): {body.decode()}")
    print("released on the peer:", await client.release_session_ref(peer["key"]))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        asyncio.run(serve(int(sys.argv[2])))
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # The call for an unregistered step is refused on purpose; the peer's own warning about it stays out of the
    # output unless TRAVIK_LOG asks for it.
    env = {**os.environ, "TRAVIK_LOG": os.environ.get("TRAVIK_LOG", "error")}
    with subprocess.Popen([sys.executable, __file__, "--serve", str(port)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=env) as child:
        try:
            peer = json.loads(child.stdout.readline())
            asyncio.run(call(port, peer))
        finally:
            child.stdin.close()
            child.wait(timeout=30)
    print("peer stopped")


if __name__ == "__main__":
    main()
