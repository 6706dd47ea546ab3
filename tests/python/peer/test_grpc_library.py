"""gRPC is loaded with the module's gRPC support library on first use, never by `import travik`, and protobuf
never (the library has its own codec for the peer message: another copy of protobuf in the process, as grpcio-tools
carries, must not meet one of ours); a module whose support library is missing fails each gRPC use with a clear
error instead."""
import json
import shutil
from pathlib import Path

import pytest

import travik
from child_python import run_child

GRPC_LIBRARIES = ("libtravik_grpc", "libgrpc", "libprotobuf")

# Prints the gRPC libraries mapped after the import, then after each gRPC use its failure ("ok" when none).
SCRIPT = """
import asyncio, json, travik

def mapped():
    with open("/proc/self/maps") as maps:
        names = {line.rsplit("/", 1)[-1].strip() for line in maps if "/" in line}
    return sorted(n for n in names if n.startswith(%r))

async def client():
    # Nothing listens on port 1: with gRPC loaded, the connection is refused.
    await travik.TravikPeerClient.connect("http://127.0.0.1:1", "n")

async def server():
    await travik.TravikPeerServer("n").serve("127.0.0.1:0")

def otlp():
    travik.init_otlp(travik.OtlpConfig(endpoint="http://127.0.0.1:1", service_name="svc"))

print(json.dumps(mapped()))
for use in (client, server, otlp):
    try:
        result = use()
        if asyncio.iscoroutine(result):
            asyncio.run(asyncio.wait_for(result, 0.5) if use is server else result)
        print(json.dumps([use.__name__, "ok"]))
    except asyncio.TimeoutError:
        print(json.dumps([use.__name__, "serving"]))
    except Exception as error:
        print(json.dumps([use.__name__, type(error).__name__, str(error)]))
print(json.dumps(mapped()))
""" % (GRPC_LIBRARIES,)


def run_uses(pythonpath=None):
    done = run_child(SCRIPT, {"PYTHONPATH": str(pythonpath)} if pythonpath else None)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    return lines[0], {line[0]: line[1:] for line in lines[1:-1]}, lines[-1]


def test_grpc_is_loaded_on_first_use_only():
    before, uses, after = run_uses()
    assert before == []
    assert uses["client"] == ["PeerException", "grpc transport error: transport error"]
    assert uses["server"] == ["serving"]
    assert uses["otlp"] == ["ok"]
    assert "libtravik_grpc.so" in after
    assert any(name.startswith("libgrpc++") for name in after)
    assert not any(name.startswith("libprotobuf") for name in after)


def copy_module(folder, with_library):
    """The module alone, or with its support library beside it, as an install lays them out."""
    module = Path(travik.__file__)
    shutil.copy(module, folder / module.name)
    if with_library:
        shutil.copy(module.parent / "libtravik_grpc.so", folder / "libtravik_grpc.so")


def test_support_library_is_found_beside_the_module_wherever_it_lies(tmp_path):
    copy_module(tmp_path, with_library=True)
    before, uses, after = run_uses(tmp_path)
    assert before == []
    assert uses == {"client": ["PeerException", "grpc transport error: transport error"], "server": ["serving"],
                    "otlp": ["ok"]}
    assert "libtravik_grpc.so" in after


def test_missing_support_library_fails_each_use_clearly(tmp_path):
    copy_module(tmp_path, with_library=False)
    before, uses, after = run_uses(tmp_path)
    assert before == [] and after == []
    missing = f"gRPC support library could not be loaded ({tmp_path / 'libtravik_grpc.so'}: "
    assert uses["client"][0] == "PeerException" and uses["client"][1].startswith("grpc transport error: " + missing)
    # Serving reports every failure to start as the one transport error.
    assert uses["server"] == ["PeerException", "grpc transport error: transport error"]
    assert uses["otlp"][0] == "RuntimeError" and missing in uses["otlp"][1]
