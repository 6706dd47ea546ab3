"""examples/peer_two_process.py runs offline: a peer server in a child process, called from the parent."""
import os
import subprocess
import sys
from pathlib import Path

# The checkout: the nearest folder above that holds pyproject.toml.
CHECKOUT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
EXAMPLE = CHECKOUT / "examples" / "peer_two_process.py"


def test_two_process_example_runs():
    env = {k: v for k, v in os.environ.items() if k != "TRAVIK_PEER_TOKEN"}
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("remote sub-workflow ")
    # The owner's byte form is shown read: its type name and the object's own bytes, not the framing.
    assert lines[1] == "remote report (__main__.Report, 45 bytes): quarterly report for peers"
    assert lines[2:] == ["released on the peer: True", "peer stopped"]


def test_two_process_example_with_a_peer_token():
    env = dict(os.environ, TRAVIK_PEER_TOKEN="example-token")
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "released on the peer: True" in done.stdout
