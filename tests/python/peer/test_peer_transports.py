"""The Python peer server and the two peer clients over loopback: our server called by our gRPC client, our
gRPC client against a native peer in a child process (whose test steps run remotely), the HTTP client against a
mock peer service, the peer token, and deref and release of session references shared with in-process code."""
import asyncio
import contextvars
import gc
import json
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import _travik_testing as testing
import travik
from travik import (DerefRequest, HttpPeerClient, PeerError, ReleaseRequest, SessionRefRegistry, StateValue,
                    SubWorkflowRequest, SubWorkflowResponse, TravikPeerClient, TravikPeerServer)

# The checkout: the nearest folder above that holds pyproject.toml.
CHECKOUT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
HELPER = CHECKOUT / "tests" / "support" / "peer_native.py"
KEY = "00112233-4455-6677-8899-aabbccddeeff"
NOT_FOUND = "grpc transport error: code: 'Some requested entity was not found', message: "


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def connect_when_ready(endpoint, node_id="tester"):
    """The server binds in its task after serve() returns: retry until it answers."""
    for _ in range(500):
        try:
            return await TravikPeerClient.connect(endpoint, node_id)
        except PeerError:
            await asyncio.sleep(0.01)
    raise AssertionError(f"no peer at {endpoint}")


class Served:
    """A TravikPeerServer serving on a free loopback port until the block ends."""

    def __init__(self, server=None):
        self.server = server or TravikPeerServer("node-a")
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"

    async def __aenter__(self):
        self.future = self.server.serve(f"127.0.0.1:{self.port}")
        self.client = await connect_when_ready(self.endpoint)
        return self

    async def __aexit__(self, *exc):
        self.future.cancel()


class Hooked:
    def __init__(self, body=b"state-bytes"):
        self.body = body

    def __travik_serialize__(self):
        return self.body


def file_hooked(registry):
    """Files one serializable object into `registry` as a step's conversion does; returns the key text."""
    var = testing.session_context_var()
    if var is None:
        with pytest.raises(TypeError):
            StateValue.json(Hooked())  # outside a step: the lookup makes the context variable
        var = testing.session_context_var()
    handle = testing.session_handle(registry)

    def run():
        var.set(handle)
        StateValue.json({"x": Hooked()})

    contextvars.copy_context().run(run)
    (key,) = registry.keys()
    return str(key), handle


# --- the server on its own


async def test_serve_refuses_host_names_then_serves():
    server = TravikPeerServer("n")
    assert repr(server) == "TravikPeerServer(...)"
    with pytest.raises(PeerError) as info:
        server.serve("localhost:7443")
    assert str(info.value) == 'invalid socket address "localhost:7443": invalid socket address syntax'
    for bad in ("127.0.0.1", "127.0.0.1:99999", "::1:80", "[::1]"):
        with pytest.raises(PeerError, match="^invalid socket address "):
            server.serve(bad)
    with pytest.raises(TypeError, match="addr"):
        server.serve(7443)
    async with Served(server) as served:  # not consumed by the refusals
        with pytest.raises(PeerError) as info:
            await served.server.serve(f"127.0.0.1:{free_port()}")
        assert str(info.value) == "server already consumed by serve()"
        with pytest.raises(PeerError) as info:
            server.with_session_refs(testing.session_handle(SessionRefRegistry()))
        assert str(info.value) == "server already consumed by serve()"


def test_serve_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        TravikPeerServer("n").serve("127.0.0.1:0")


@pytest.mark.parametrize("value", [SessionRefRegistry(), {}, None])
def test_with_session_refs_takes_only_a_handle(value):
    with pytest.raises(TypeError, match="registry"):
        TravikPeerServer("n").with_session_refs(value)
    with pytest.raises(TypeError, match="node_id"):
        TravikPeerServer(None)


async def test_busy_port_and_cancel_frees_the_port():
    async with Served() as first:
        with pytest.raises(PeerError) as info:
            await TravikPeerServer("other").serve(f"127.0.0.1:{first.port}")
        assert str(info.value) == "grpc transport error: transport error"
    # Cancelled: once the listener is closed, a new server binds the same port.
    for _ in range(500):
        try:
            await TravikPeerClient.connect(first.endpoint, "probe")
            await asyncio.sleep(0.01)
        except PeerError:
            break
    again = Served()
    again.port, again.endpoint = first.port, first.endpoint
    async with again as served:
        assert await served.client.release_session_ref(KEY) is False


# --- our gRPC client against our server


async def test_own_server_statuses():
    async with Served() as served:
        client = served.client
        assert repr(client) == "TravikPeerClient(...)"
        with pytest.raises(PeerError) as info:
            await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["nope"]))
        assert str(info.value) == NOT_FOUND + '"unknown step id `nope`"'
        with pytest.raises(PeerError) as info:
            await client.invoke_sub_workflow(SubWorkflowRequest("wf"))
        assert str(info.value) == ("grpc transport error: code: 'Internal error', message: \"workflow build failed: "
                                   "workflow validation failed: workflow must have at least one step\"")
        with pytest.raises(PeerError) as info:
            await client.deref_session_ref(KEY.upper())
        assert str(info.value) == NOT_FOUND + f'"session ref {KEY} not found"'
        assert await client.release_session_ref(KEY.replace("-", "")) is False


async def test_client_argument_errors():
    with pytest.raises(TypeError, match="endpoint"):
        TravikPeerClient.connect(None, "n")
    with pytest.raises(PeerError) as info:
        await TravikPeerClient.connect("", "n")
    assert str(info.value).endswith("empty string")
    with pytest.raises(PeerError) as info:
        await TravikPeerClient.connect(f"http://127.0.0.1:{free_port()}", "n")
    assert str(info.value) == "grpc transport error: transport error"
    with pytest.raises(TypeError):
        TravikPeerClient()
    async with Served() as served:
        with pytest.raises(TypeError, match="request"):
            served.client.invoke_sub_workflow({"workflow_name": "wf"})
        with pytest.raises(TypeError, match="ref_uuid"):
            served.client.release_session_ref(__import__("uuid").UUID(KEY))
        with pytest.raises(PeerError, match="^invalid UUID: "):
            served.client.deref_session_ref("nope")


async def test_shared_registry_deref_and_release():
    registry = SessionRefRegistry()
    key, handle = file_hooked(registry)
    server = TravikPeerServer("node-a")
    server.with_session_refs(testing.session_handle(SessionRefRegistry()))
    server.with_session_refs(handle)  # the last registry wins
    async with Served(server) as served:
        served.server = server = None  # the running server lives in its task, not in the object
        gc.collect()
        payload = await served.client.deref_session_ref(key)
        assert isinstance(payload, bytes) and b"state-bytes" in payload
        assert await served.client.release_session_ref(key) is True
        assert registry.len() == 0
        assert await served.client.release_session_ref(key) is False
        with pytest.raises(PeerError) as info:
            await served.client.deref_session_ref(key)
        assert str(info.value) == NOT_FOUND + f'"session ref {key} not found"'


async def test_peer_token(monkeypatch):
    monkeypatch.setenv("TRAVIK_PEER_TOKEN", "s3cret")
    registry = SessionRefRegistry()
    key, handle = file_hooked(registry)
    server = TravikPeerServer("node-a")
    server.with_session_refs(handle)
    async with Served(server) as served:  # the connecting client sends the token
        monkeypatch.delenv("TRAVIK_PEER_TOKEN")
        anonymous = await TravikPeerClient.connect(served.endpoint, "anon")
        for call in (anonymous.deref_session_ref(key), anonymous.release_session_ref(key),
                     anonymous.invoke_sub_workflow(SubWorkflowRequest("wf", ["x"]))):
            with pytest.raises(PeerError) as info:
                await call
            assert str(info.value) == ("grpc transport error: code: 'The request does not have valid authentication "
                                       "credentials', message: \"missing or invalid peer token\"")
        assert registry.len() == 1
        assert await served.client.release_session_ref(key) is True


# --- our gRPC client against a native peer whose test steps run remotely


@pytest.fixture(params=[False], ids=["fake"])
def native_peer(request):
    process = subprocess.Popen([sys.executable, str(HELPER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(op, **fields):
        process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        process.stdin.flush()
        return json.loads(process.stdout.readline())

    port = ask("serve", engine=request.param)["port"]
    yield f"http://127.0.0.1:{port}", ask
    process.stdin.close()
    process.wait(timeout=30)


async def test_remote_runs_through_the_grpc_client(native_peer):
    endpoint, ask = native_peer
    client = await TravikPeerClient.connect(endpoint, "caller")
    answer = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_answer"]))
    assert isinstance(answer, SubWorkflowResponse)
    assert (answer.result_value(), answer.error, answer.remote_refs(), answer.state_values()) == (42, None, {}, {})
    assert repr(answer) == "SubWorkflowResponse(refs=0, error=None)"

    failed = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_fail"]))
    assert failed.result_value() is None
    assert failed.error == "workflow error: step 'peer_fail' failed: boom"
    assert repr(failed) == "SubWorkflowResponse(refs=0, error=Some(\"workflow error: step 'peer_fail' failed: boom\"))"

    timed_out = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_hang"], timeout_secs=0))
    assert timed_out.error == "workflow timed out after 0s"

    made = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_make_ref"], input={"k": [1, "two"]}))
    (key, descriptor), = made.remote_refs().items()
    assert (descriptor.origin_node_id, descriptor.type_tag) == ("native-node", "Blob")
    assert await client.deref_session_ref(key) == b'{"k":[1,"two"]}'
    assert await client.release_session_ref(key) is True
    assert ask("has_ref", key=key) == {"value": False}


@pytest.mark.parametrize("native_peer", [True], ids=["engine"], indirect=True)
async def test_registered_step_runs_on_the_remote_engine(native_peer):
    endpoint, _ = native_peer
    client = await TravikPeerClient.connect(endpoint, "caller")
    reply = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["engine_answer"], input={"n": 1}))
    assert (reply.result_value(), reply.error, reply.remote_refs()) == (42, None, {})
    with pytest.raises(PeerError) as info:
        await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["engine_answer", "peer_answer"]))
    assert str(info.value) == NOT_FOUND + '"unknown step id `peer_answer`"'


async def test_a_cancelled_waiting_call_leaves_the_queue(native_peer):
    endpoint, _ = native_peer
    client = await TravikPeerClient.connect(endpoint, "caller")
    slow = asyncio.ensure_future(client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_hang"], timeout_secs=1)))
    waiting = asyncio.ensure_future(client.release_session_ref(KEY))
    later = asyncio.ensure_future(client.release_session_ref(KEY))
    await asyncio.sleep(0)
    waiting.cancel()
    # The two answers reach the loop as separate callbacks, so only the outcomes are compared, not their order.
    assert await later is False
    assert (await slow).error == "workflow timed out after 1s"
    assert waiting.cancelled()


async def test_calls_on_one_client_run_one_at_a_time(native_peer):
    endpoint, ask = native_peer
    client = await TravikPeerClient.connect(endpoint, "caller")
    # A run held at the peer's gate holds the client; the release queued behind it waits.
    held = asyncio.ensure_future(client.invoke_sub_workflow(SubWorkflowRequest("wf", ["peer_gate"], input={"n": 1})))
    quick = asyncio.ensure_future(client.release_session_ref(KEY))
    while ask("gate_waiters")["value"] == 0:
        await asyncio.sleep(0.01)
    # The peer answers a release from another client meanwhile: only this client's queue holds the first one.
    other = await TravikPeerClient.connect(endpoint, "other")
    assert await other.release_session_ref(KEY) is False
    assert not quick.done() and not held.done()
    ask("open_gate")
    # (The two answers reach the loop as separate callbacks, so their order there proves nothing.)
    answer = await held
    assert (answer.result_value(), answer.error) == ({"n": 1}, None)
    assert await quick is False


# --- the HTTP client against a mock peer service


def headers_of(mock_http, path):
    return {name.lower(): value for name, value in mock_http.request_headers(path)}


def json_route(mock_http, path, body, status=200):
    mock_http.add_route(path, method="POST", status=status, headers=[["Content-Type", "application/json"]],
                        body=body if isinstance(body, str) else json.dumps(body))


async def test_http_invoke_reads_the_reply_as_plain_data(mock_http, monkeypatch):
    monkeypatch.setenv("TRAVIK_PEER_TOKEN", "s3cret")
    marker = {"__travik_pickled__": "gASVBQAAAAAAAACMAXiULg=="}
    json_route(mock_http, "/v1/peer/invoke_sub_workflow", {
        "envelope_version": 7, "state_json": {"s": list(b'{"a":1}')}, "result_json": json.dumps(marker),
        "remote_refs": {KEY.upper(): {"origin_node_id": "far", "type_tag": "Doc", "created_at_epoch_ms": 5}},
        "extra": True})
    client = HttpPeerClient.new_http(mock_http.url + "///", "node-7")
    assert repr(client) == "HttpPeerClient(...)"
    reply = await client.invoke_sub_workflow(SubWorkflowRequest("wf", ["a", "b"]))
    # A marker in a peer's reply stays plain data: nothing is unpickled or resolved.
    assert reply.result_value() == marker
    assert reply.state_values() == {"s": {"a": 1}}
    assert reply.envelope_version == 7 and reply.error is None
    (key, descriptor), = reply.remote_refs().items()
    assert key == KEY and repr(descriptor) == \
        'PeerRemoteRefDescriptor(origin_node_id="far", type_tag="Doc", created_at_epoch_ms=5)'
    assert mock_http.request_body("/v1/peer/invoke_sub_workflow") == \
        b'{"envelope_version":1,"workflow_name":"wf","step_ids":["a","b"],"input_json":[123,125],"timeout_secs":null}'
    headers = headers_of(mock_http, "/v1/peer/invoke_sub_workflow")
    assert headers["content-type"] == "application/json" and headers["x-travik-peer-node-id"] == "node-7"
    assert headers["authorization"] == "Bearer s3cret"


async def test_http_deref_and_release(mock_http, monkeypatch):
    monkeypatch.delenv("TRAVIK_PEER_TOKEN", raising=False)
    json_route(mock_http, "/v1/peer/deref_session_ref", {"error": "gone"}, status=404)
    json_route(mock_http, "/v1/peer/release_session_ref", {"envelope_version": 1, "released": False})
    client = HttpPeerClient.new_http(mock_http.url, "")
    with pytest.raises(PeerError) as info:
        await client.deref_session_ref(DerefRequest(KEY.upper()))
    assert str(info.value) == "grpc transport error: HTTP 404 from /v1/peer/deref_session_ref: gone"
    released = await client.release_session_ref(ReleaseRequest(KEY))
    assert (released.released, released.envelope_version) == (False, 1)
    expected = f'{{"envelope_version":1,"ref_uuid":"{KEY}"}}'.encode()
    assert mock_http.request_body("/v1/peer/deref_session_ref") == expected
    assert mock_http.request_body("/v1/peer/release_session_ref") == expected
    headers = headers_of(mock_http, "/v1/peer/release_session_ref")
    assert headers["x-travik-peer-node-id"] == "" and "authorization" not in headers

    mock_http.reset()
    json_route(mock_http, "/v1/peer/deref_session_ref", {"envelope_version": 1, "payload": "abc"})
    deref = await client.deref_session_ref(DerefRequest(KEY))
    assert deref.payload == b"abc"


async def test_http_reply_texts_that_are_not_json(mock_http):
    json_route(mock_http, "/v1/peer/invoke_sub_workflow", {
        "envelope_version": 1, "state_json": {"s": list(b"not json")}, "result_json": "{", "remote_refs": {}})
    reply = await HttpPeerClient.new_http(mock_http.url, "n").invoke_sub_workflow(SubWorkflowRequest("wf"))
    with pytest.raises(PeerError, match="^invalid state JSON: "):
        reply.state_values()
    with pytest.raises(PeerError, match="^invalid result JSON: "):
        reply.result_value()


async def test_http_client_errors():
    with pytest.raises(TypeError):
        HttpPeerClient()
    with pytest.raises(TypeError, match="base_url"):
        HttpPeerClient.new_http(None, "n")
    client = HttpPeerClient.new_http("not a url", "n")
    with pytest.raises(TypeError, match="request"):
        client.invoke_sub_workflow(DerefRequest(KEY))
    with pytest.raises(PeerError) as info:
        await client.release_session_ref(ReleaseRequest(KEY))
    assert str(info.value).startswith("grpc transport error: http transport: ")


ECHOED_TOKEN_BODIES = [(401, "denied: authorization=Bearer peer-tok-51"),
                       (401, {"error": "token peer-tok-51 unknown (authorization=Bearer peer-tok-51)"}),
                       (502, "proxy saw authorization=Bearer peer-tok-51")]


@pytest.mark.parametrize("status,body", ECHOED_TOKEN_BODIES)
async def test_http_errors_leave_out_an_echoed_token(mock_http, monkeypatch, status, body):
    monkeypatch.setenv("TRAVIK_PEER_TOKEN", "peer-tok-51")
    json_route(mock_http, "/v1/peer/release_session_ref", body, status=status)
    client = HttpPeerClient.new_http(mock_http.url, "n")
    with pytest.raises(PeerError) as info:
        await client.release_session_ref(ReleaseRequest(KEY))
    # The HTTP client's failures are the Transport error, whose text names the transport error of the peer calls.
    assert str(info.value).startswith(f"grpc transport error: HTTP {status} from /v1/peer/release_session_ref: ")
    assert "authorization=Bearer [REDACTED]" in str(info.value)
    for text in (str(info.value), repr(info.value), repr(info.value.args)):
        assert "peer-tok-51" not in text
