"""The peer service against a gRPC toolchain of another make: Python stubs generated from the repository's
service definition with grpcio-tools call the native server, and a grpcio server answers the native client."""
import json
import subprocess
import sys
import uuid
from concurrent import futures
from pathlib import Path

import pytest

grpc = pytest.importorskip("grpc")

# The checkout: the nearest folder above that holds pyproject.toml.
CHECKOUT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
PROTO_ROOT = CHECKOUT / "proto"
HELPER = CHECKOUT / "tests" / "support" / "peer_native.py"
SERVICE = "/travik.peer.v1.TravikPeer/"


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    out = tmp_path_factory.mktemp("peer_stubs")
    # The definition is copied as it stands to a top-level file, so the generated modules are top-level too
    # (a package "travik" would collide with the extension module of that name).
    (out / "travik_peer.proto").write_bytes((PROTO_ROOT / "travik/peer/v1/peer.proto").read_bytes())
    # In a child process: the compiler's extension carries its own copies of libraries the native module
    # also links, and the two must not meet in one process.
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", f"-I{out}", f"--python_out={out}",
                    f"--grpc_python_out={out}", str(out / "travik_peer.proto")], check=True)
    sys.path.insert(0, str(out))
    try:
        import travik_peer_pb2 as peer_pb2
        import travik_peer_pb2_grpc as peer_pb2_grpc
    finally:
        sys.path.remove(str(out))
    return peer_pb2, peer_pb2_grpc


# --- The envelope encoding, written out here independently of the native codec.

def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def blob(data):
    return varint(len(data)) + data


def sub_workflow_request(steps, input_json=b"{}", version=1, name="wf", timeout=None):
    body = varint(version) + blob(name.encode()) + varint(len(steps)) + b"".join(blob(s.encode()) for s in steps)
    body += blob(input_json)
    return body + (b"\x00" if timeout is None else b"\x01" + varint(timeout))


def key_request(key):
    return b"\x01\x10" + uuid.UUID(key).bytes


class NativeSide:
    """The native server and client in a helper process (tests/support/peer_native.py)."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(HELPER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def ask(self, op, **fields):
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def serve(self, token=None):
        self.port = self.ask("serve", token=token)["port"]
        return self

    def add_ref(self, payload):
        return self.ask("add_ref", payload=payload.hex())["key"]

    def has_ref(self, key):
        return self.ask("has_ref", key=key)["value"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


@pytest.fixture
def native_side():
    side = NativeSide()
    yield side
    side.close()


@pytest.fixture
def native_peer(native_side):
    return native_side.serve()


@pytest.fixture
def channel(native_peer):
    with grpc.insecure_channel(f"127.0.0.1:{native_peer.port}") as ch:
        yield ch


def call(channel, stubs, method, payload, metadata=None):
    peer_pb2, peer_pb2_grpc = stubs
    stub = peer_pb2_grpc.TravikPeerStub(channel)
    return getattr(stub, method)(peer_pb2.PostcardRequest(postcard_payload=payload), metadata=metadata)


def test_generated_client_invokes_native_server(channel, stubs):
    reply = call(channel, stubs, "InvokeSubWorkflow", sub_workflow_request(["peer_answer"]))
    # version 1, empty state, result "42", no refs, no error
    assert reply.postcard_payload == b"\x01\x00\x01\x0242\x00\x00"
    v0 = call(channel, stubs, "InvokeSubWorkflow", sub_workflow_request(["peer_fail"], version=0))
    assert v0.postcard_payload == b"\x01\x00\x00\x00\x01" + blob(b"workflow error: step 'peer_fail' failed: boom")


def test_generated_client_deref_and_release(native_peer, channel, stubs):
    key = native_peer.add_ref(b"\x00bytes\xff")
    assert call(channel, stubs, "DerefSessionRef", key_request(key)).postcard_payload == b"\x01" + blob(b"\x00bytes\xff")
    assert call(channel, stubs, "ReleaseSessionRef", key_request(key)).postcard_payload == b"\x01\x01"
    assert call(channel, stubs, "ReleaseSessionRef", key_request(key)).postcard_payload == b"\x01\x00"
    with pytest.raises(grpc.RpcError) as failure:
        call(channel, stubs, "DerefSessionRef", key_request(key))
    assert failure.value.code() == grpc.StatusCode.NOT_FOUND
    assert failure.value.details() == f"session ref {key} not found"


@pytest.mark.parametrize("method,payload,code,details", [
    ("InvokeSubWorkflow", b"", grpc.StatusCode.INVALID_ARGUMENT,
     "postcard decode failed: Hit the end of buffer, expected more data"),
    ("InvokeSubWorkflow", sub_workflow_request(["peer_echo"], version=2), grpc.StatusCode.FAILED_PRECONDITION,
     "envelope version 2 is newer than supported 1"),
    ("InvokeSubWorkflow", sub_workflow_request(["peer_echo", "nope"]), grpc.StatusCode.NOT_FOUND,
     "unknown step id `nope`"),
    ("InvokeSubWorkflow", sub_workflow_request([]), grpc.StatusCode.INTERNAL,
     "workflow build failed: workflow validation failed: workflow must have at least one step"),
    ("InvokeSubWorkflow", sub_workflow_request(["peer_echo"], input_json=b""), grpc.StatusCode.INVALID_ARGUMENT,
     "invalid input JSON: EOF while parsing a value at line 1 column 0"),
    ("DerefSessionRef", b"\x01\x0f" + b"a" * 15, grpc.StatusCode.INVALID_ARGUMENT,
     "postcard decode failed: Serde Deserialization Error"),
])
def test_status_table(channel, stubs, method, payload, code, details):
    with pytest.raises(grpc.RpcError) as failure:
        call(channel, stubs, method, payload)
    assert failure.value.code() == code
    assert failure.value.details() == details


def test_streaming_unknown_method_and_unknown_fields(channel, stubs):
    peer_pb2, peer_pb2_grpc = stubs
    stream = peer_pb2_grpc.TravikPeerStub(channel).StreamSubWorkflowEvents(peer_pb2.PostcardRequest(postcard_payload=b"x"))
    with pytest.raises(grpc.RpcError) as failure:
        list(stream)
    assert failure.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert failure.value.details() == "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"

    raw = lambda path: channel.unary_unary(SERVICE + path, request_serializer=None, response_deserializer=None)  # noqa: E731
    with pytest.raises(grpc.RpcError) as failure:
        raw("NoSuchMethod")(b"")
    assert failure.value.code() == grpc.StatusCode.UNIMPLEMENTED
    # Field 1 carries the envelope; an unknown field 2 beside it is skipped.
    payload = sub_workflow_request(["peer_answer"])
    message = b"\x0a" + varint(len(payload)) + payload + b"\x12\x03abc"
    assert raw("InvokeSubWorkflow")(message) == b"\x0a\x08" + b"\x01\x00\x01\x0242\x00\x00"


def test_token_is_required_when_configured(stubs, native_side):
    handle = native_side.serve(token="s3cret")
    key = handle.add_ref(b"v")
    with grpc.insecure_channel(f"127.0.0.1:{handle.port}") as ch:
        for metadata in (None, [("authorization", "Bearer wrong")], [("authorization", "s3cret")]):
            for method, payload in (("InvokeSubWorkflow", sub_workflow_request(["peer_answer"])),
                                    ("DerefSessionRef", key_request(key)), ("ReleaseSessionRef", key_request(key))):
                with pytest.raises(grpc.RpcError) as failure:
                    call(ch, stubs, method, payload, metadata)
                assert failure.value.code() == grpc.StatusCode.UNAUTHENTICATED
        assert handle.has_ref(key)
        ok = call(ch, stubs, "ReleaseSessionRef", key_request(key), [("authorization", "Bearer s3cret")])
        assert ok.postcard_payload == b"\x01\x01"


# --- A grpcio server from the generated stubs, called by the native client.

@pytest.fixture
def grpcio_peer(stubs):
    peer_pb2, peer_pb2_grpc = stubs
    seen = []
    key = "00112233-4455-6677-8899-aabbccddeeff"
    marker_result = json.dumps({"__travik_pickled__": "gASVBQAAAAAAAACMAXiULg=="}).encode()

    class Servicer(peer_pb2_grpc.TravikPeerServicer):
        def InvokeSubWorkflow(self, request, context):
            seen.append(("invoke", request.postcard_payload, dict(context.invocation_metadata())))
            reply = (varint(2) + varint(0) + b"\x01" + blob(marker_result) + varint(1) + b"\x10" +
                     uuid.UUID(key).bytes + blob(b"grpcio-node") + blob(b"Doc") + varint(5) + b"\x00")
            return peer_pb2.PostcardResponse(postcard_payload=reply)

        def DerefSessionRef(self, request, context):
            seen.append(("deref", request.postcard_payload, dict(context.invocation_metadata())))
            if request.postcard_payload != key_request(key):
                context.abort(grpc.StatusCode.NOT_FOUND, "no such ref")
            return peer_pb2.PostcardResponse(postcard_payload=b"\x01\x03abc")

        def ReleaseSessionRef(self, request, context):
            seen.append(("release", request.postcard_payload, dict(context.invocation_metadata())))
            return peer_pb2.PostcardResponse(postcard_payload=b"\x01\x02")

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    peer_pb2_grpc.add_TravikPeerServicer_to_server(Servicer(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield f"http://127.0.0.1:{port}", seen, key, marker_result
    server.stop(None)


def test_native_client_calls_grpcio_server(grpcio_peer, native_side):
    endpoint, seen, key, marker_result = grpcio_peer
    reply = native_side.ask("invoke", endpoint=endpoint, workflow_name="wf", step_ids=["a", "b"],
                            input_json=b"{}".hex(), timeout_secs=9, token="s3cret")
    result, error, refs, version = (bytes.fromhex(reply["result_json"]), reply["error"], reply["refs"],
                                    reply["envelope_version"])
    # The reply comes back as the peer wrote it: version 2 accepted, the result's bytes untouched (no marker
    # inside it is resolved), the descriptor as sent.
    assert (result, error, version) == (marker_result, None, 2)
    assert refs == [[key, "grpcio-node", "Doc", 5]]
    kind, payload, metadata = seen[-1]
    assert payload == sub_workflow_request(["a", "b"], timeout=9)
    assert metadata["authorization"] == "Bearer s3cret"

    assert native_side.ask("deref", endpoint=endpoint, key=key) == {"value": b"abc".hex()}
    assert "authorization" not in seen[-1][2]
    other = "00112233-4455-6677-8899-aabbccddeef0"
    assert native_side.ask("deref", endpoint=endpoint, key=other) == {
        "failure": "grpc transport error: code: 'Some requested entity was not found', message: \"no such ref\""}
    assert native_side.ask("release", endpoint=endpoint, key=key) == {
        "failure": "postcard encoding failed: Found a bool that wasn't 0 or 1"}


# --- The Python peer classes against grpcio, each side in a process of its own.

PY_CLIENT = """
import asyncio, json, sys
import travik

async def main(endpoint, key):
    client = await travik.TravikPeerClient.connect(endpoint, "py-caller")
    reply = await client.invoke_sub_workflow(travik.SubWorkflowRequest("wf", ["a", "b"], timeout_secs=9))
    refs = {k: [d.origin_node_id, d.type_tag, d.created_at_epoch_ms] for k, d in reply.remote_refs().items()}
    out = {"result": reply.result_value(), "version": reply.envelope_version, "refs": refs,
           "payload": (await client.deref_session_ref(key.upper())).hex()}
    try:
        await client.release_session_ref(key)
    except travik.PeerError as failure:
        out["release"] = str(failure)
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""

PY_SERVER = """
import asyncio, sys
import travik

async def main(port):
    serving = travik.TravikPeerServer("py-node").serve(f"127.0.0.1:{port}")
    print("serving", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    serving.cancel()

asyncio.run(main(int(sys.argv[1])))
"""


def test_python_client_calls_grpcio_server(grpcio_peer):
    endpoint, seen, key, marker_result = grpcio_peer
    env = {k: v for k, v in __import__("os").environ.items() if k != "TRAVIK_PEER_TOKEN"}
    done = subprocess.run([sys.executable, "-c", PY_CLIENT, endpoint, key], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    # The peer's result is plain data: the pickle marker inside it comes back as the dict it is.
    assert out["result"] == json.loads(marker_result) and out["version"] == 2
    assert out["refs"] == {key: ["grpcio-node", "Doc", 5]}
    assert out["payload"] == b"abc".hex()
    assert out["release"] == "postcard encoding failed: Found a bool that wasn't 0 or 1"
    assert seen[0][1] == sub_workflow_request(["a", "b"], timeout=9)


def test_generated_client_calls_python_server(stubs):
    with __import__("socket").socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(__import__("os").environ, TRAVIK_PEER_TOKEN="s3cret")
    server = subprocess.Popen([sys.executable, "-c", PY_SERVER, str(port)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert server.stdout.readline().strip() == "serving"
        with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
            grpc.channel_ready_future(ch).result(timeout=30)
            token = [("authorization", "Bearer s3cret")]
            with pytest.raises(grpc.RpcError) as failure:
                call(ch, stubs, "InvokeSubWorkflow", sub_workflow_request(["nope"]), token)
            assert (failure.value.code(), failure.value.details()) == (grpc.StatusCode.NOT_FOUND,
                                                                       "unknown step id `nope`")
            with pytest.raises(grpc.RpcError) as failure:
                call(ch, stubs, "ReleaseSessionRef", key_request(str(uuid.uuid4())))
            assert failure.value.code() == grpc.StatusCode.UNAUTHENTICATED
            released = call(ch, stubs, "ReleaseSessionRef", key_request(str(uuid.uuid4())), token)
            assert released.postcard_payload == b"\x01\x00"
    finally:
        server.stdin.close()
        server.wait(timeout=30)
