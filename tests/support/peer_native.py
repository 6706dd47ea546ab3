#!/usr/bin/env python3
"""The native peer side for the gRPC interop tests, in a process of its own (see tests/python/test_peer_grpc_interop.py).

grpcio carries its own gRPC core; the native module's gRPC support library links the system's. The two must not
share a process, so the tests drive the native server and client through this helper: one JSON request per stdin
line, one JSON reply per stdout line. Bytes travel as hex.

  {"op": "serve", "token": null | "t", "engine": bool} -> {"port": n}   (engine: the workflow engine behind
        the server with the registered native step "engine_answer", else the test workflows of peer_fake.h)
  {"op": "add_ref", "payload": hex}               -> {"key": uuid}
  {"op": "has_ref", "key": uuid}                  -> {"value": bool}
  {"op": "gate_waiters"}                          -> {"value": n}   (peer_gate runs waiting at the gate)
  {"op": "open_gate"}                             -> {}             (every peer_gate run, now and later, ends)
  {"op": "invoke", "endpoint", "workflow_name", "step_ids", "input_json": hex, "timeout_secs", "token"}
        -> {"result_json": hex | null, "error": text | null, "refs": [[key, origin, tag, ms]], "envelope_version": n}
  {"op": "deref", "endpoint", "key", "token"}    -> {"value": hex}
  {"op": "release", "endpoint", "key", "token"}  -> {"value": bool}
A native failure replies {"failure": text}.
"""
import json
import sys

import _travik_peer_testing as native


def main():
    server = None
    for line in sys.stdin:
        request = json.loads(line)
        op = request.pop("op")
        try:
            if op == "serve":
                server = native.peer_serve(request.get("token"), bool(request.get("engine")))
                reply = {"port": server.port}
            elif op == "add_ref":
                reply = {"key": server.add_ref(bytes.fromhex(request["payload"]))}
            elif op == "has_ref":
                reply = {"value": server.has_ref(request["key"])}
            elif op == "gate_waiters":
                reply = {"value": native.peer_gate_waiters()}
            elif op == "open_gate":
                native.peer_open_gate()
                reply = {}
            elif op == "invoke":
                result, error, refs, version = native.peer_client_invoke(
                    request["endpoint"], request["workflow_name"], request["step_ids"],
                    bytes.fromhex(request["input_json"]), request.get("timeout_secs"), request.get("token"))
                reply = {"result_json": None if result is None else result.hex(), "error": error,
                         "refs": [list(r) for r in refs], "envelope_version": version}
            elif op == "deref":
                reply = {"value": native.peer_client_deref(request["endpoint"], request["key"],
                                                           request.get("token")).hex()}
            elif op == "release":
                reply = {"value": native.peer_client_release(request["endpoint"], request["key"],
                                                             request.get("token"))}
            else:
                reply = {"failure": f"unknown op {op}"}
        except RuntimeError as failure:
            reply = {"failure": str(failure)}
        print(json.dumps(reply), flush=True)
    if server is not None:
        server.stop()


if __name__ == "__main__":
    main()
