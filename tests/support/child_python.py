"""Runs a Python snippet in a fresh interpreter: the test support folder on its path, TRAVIK_LOG unset, so each
scenario starts with the library's import-time state."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

SUPPORT = Path(__file__).resolve().parent


def run_child(code, env_extra=None, timeout=60, args=(), status=0):
    """`args` become sys.argv[1:]; the child must exit with `status`."""
    env = dict(os.environ)
    env.pop("TRAVIK_LOG", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SUPPORT), env.get("PYTHONPATH")]))
    env.update(env_extra or {})
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == status, done.stderr
    return done
