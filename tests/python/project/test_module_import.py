"""What importing the module brings into a fresh interpreter."""

import os
import subprocess
import sys

import travik


def run_fresh(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def test_import_leaves_asyncio_unimported_until_used():
    out = run_fresh(
        "import sys, travik\n"
        "print('asyncio' in sys.modules, len(travik.__all__), 'Workflow' in dir(travik))\n")
    assert out.split() == ["False", str(len(travik.__all__)), "True"]
