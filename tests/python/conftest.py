import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (import-time behaviour) and returns the finished process."""

    def run(code, env=None):
        full_env = {k: v for k, v in os.environ.items() if k not in ("TRAVIK_LOG", "NO_COLOR")}
        full_env.update(env or {})
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=60)

    return run
