"""The peer server, both peer clients and the OTLP exporter in a process that also holds Python's gRPC, its protoc
module and protobuf, imported before travik or after it: each of those carries its own copies of gRPC, protobuf and
Abseil, and a copy of protobuf loaded with the gRPC support library used to abort the process on its first use.
Each order runs in a child interpreter, so a crash fails the test; the collector and the mock peer service run here.
"""
import json
import textwrap
from pathlib import Path

import pytest
from child_python import run_child

pytest.importorskip("grpc")
pytest.importorskip("grpc_tools.protoc")
pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")

from otlp_collector import OtlpCollector  # noqa: E402  (needs grpc)

CHECKOUT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
PROTO = CHECKOUT / "proto" / "travik" / "peer" / "v1" / "peer.proto"
KEY = "00112233-4455-6677-8899-aabbccddeeff"
OTHERS = "import grpc, grpc_tools.protoc, google.protobuf"

# Serves, calls the server with the gRPC peer client and the mock with the HTTP one, exports a workflow run over
# OTLP, then uses the other packages in the same process: grpcio calls our server, protoc compiles the service's
# definition and protobuf reads the reply with the compiled message. Prints what each step saw.
SCRIPT = """
import asyncio, json, shutil, socket, sys, tempfile, uuid
from pathlib import Path
{first}
{second}
from travik import (HttpPeerClient, OtlpConfig, PeerError, ReleaseRequest, StartEvent, StopEvent, TravikPeerClient,
                    TravikPeerServer, Workflow, step)

travik.init_otlp(OtlpConfig(endpoint="{otlp}", service_name="svc-beside"))
seen = {{}}

@step
async def only(ctx, ev: StartEvent):
    return StopEvent(result="done")

def postcard(payload):
    # The service's message: field 1, length-delimited (payloads here are shorter than 128 bytes).
    return b"\\x0a" + bytes([len(payload)]) + payload

def compiled_message():
    out = Path(tempfile.mkdtemp())
    shutil.copy("{proto}", out / "travik_peer.proto")
    import grpc_tools.protoc
    seen["protoc"] = grpc_tools.protoc.main(["protoc", f"-I{{out}}", f"--python_out={{out}}", "travik_peer.proto"])
    sys.path.insert(0, str(out))
    import travik_peer_pb2
    return travik_peer_pb2.PostcardResponse

def call_with_grpcio(port):
    import grpc
    with grpc.insecure_channel(f"127.0.0.1:{{port}}") as channel:
        release = channel.unary_unary("/travik.peer.v1.TravikPeer/ReleaseSessionRef")
        return release(postcard(b"\\x01\\x10" + uuid.UUID("{key}").bytes), timeout=10)

async def main():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    served = TravikPeerServer("node").serve(f"127.0.0.1:{{port}}")
    for _ in range(500):
        try:
            client = await TravikPeerClient.connect(f"http://127.0.0.1:{{port}}", "n")
            break
        except PeerError:
            await asyncio.sleep(0.01)
    seen["grpc_release"] = await client.release_session_ref("{key}")
    try:
        await client.deref_session_ref("{key}")
    except PeerError as error:
        seen["grpc_deref"] = str(error)
    released = await HttpPeerClient.new_http("{http}", "n").release_session_ref(ReleaseRequest("{key}"))
    seen["http_release"] = [released.released, released.envelope_version]
    seen["run"] = (await (await Workflow("beside", [only]).run()).result()).result
    message = compiled_message()
    reply = message.FromString(await asyncio.to_thread(call_with_grpcio, port))
    seen["grpcio_reply"] = reply.postcard_payload.hex()
    served.cancel()
    await asyncio.sleep(0)

asyncio.run(main())
print(json.dumps(seen))
"""


@pytest.mark.parametrize("first, second", [(OTHERS, "import travik"), ("import travik", "")],
                         ids=["others-first", "travik-first"])
def test_peer_and_otlp_beside_grpcio_and_protobuf(first, second, mock_http):
    mock_http.add_route("/v1/peer/release_session_ref", method="POST", status=200,
                        headers=[["Content-Type", "application/json"]],
                        body=json.dumps({"envelope_version": 1, "released": True}))
    with OtlpCollector() as collector:
        done = run_child(SCRIPT.format(first=first, second=second, otlp=collector.url, http=mock_http.url,
                                       proto=PROTO, key=KEY), {"NO_COLOR": "1"})
        spans = collector.spans()
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen == {
        "grpc_release": False,
        "grpc_deref": "grpc transport error: code: 'Some requested entity was not found', message: "
                      f'"session ref {KEY} not found"',
        "http_release": [True, 1],
        "run": "done",
        "protoc": 0,
        "grpcio_reply": "0100",  # envelope version 1, not released
    }
    assert [span.name for span in spans if span.name == "workflow.run"] == ["workflow.run"]
