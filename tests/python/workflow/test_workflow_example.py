"""The human-input workflow example runs offline to its result."""

import os
import pathlib
import subprocess
import sys

import travik

# The checkout: the nearest folder above that holds pyproject.toml.
CHECKOUT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
EXAMPLE = CHECKOUT / "examples" / "workflow_human_input.py"


def test_human_input_example_pauses_snapshots_resumes_and_prints_the_result():
    env = dict(os.environ)
    module_dir = str(pathlib.Path(travik.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith('paused: WorkflowSnapshot(workflow_name="review", run_id=')
    assert lines[0].endswith(", version=1, pending=1, refs=0)")
    assert lines[1:] == [
        "asking the human: Publish 'Notes on workflows'? (7 words)",
        "result: 'Notes on workflows' published by Ada",
    ]
