"""Every program in examples/ runs offline to its end, each in a fresh interpreter with no service configured, and
prints its key line."""

import os
import pathlib
import subprocess
import sys

import pytest

import travik

# The checkout: the nearest folder above that holds pyproject.toml.
CHECKOUT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
EXAMPLES = CHECKOUT / "examples"
HELPERS = {"offline.py"}  # imported by the examples, not run on its own

# Example file -> a line its output holds, whole.
KEY_LINES = {
    "quickstart.py": 'artifact: Artifact(kind="code_block")',
    "chat_offline.py": "callback: 17 and 19.",
    "agent_offline.py": "answer: Pears cost $0.75 each and 12 are in stock.",
    "memory_local_embeddings.py": "vectors: 2 of 384, unit length: True",
    "memory_offline.py": "after reopen: 3 notes; {'id': 'paris', 'text': 'Paris is the capital of France', "
                         "'metadata': {'topic': 'geography'}}",
    "workflow_human_input.py": "result: 'Notes on workflows' published by Ada",
    "peer_two_process.py": "released on the peer: True",
    "openai_completion.py": "answer: Paris.",
    "local_server.py": "openai_compat: Hello from llama.cpp.",
    "streaming.py": "story: Once upon a time, a tide turned.",
    "structured_output.py": "extracted: name='Porto' country='Portugal' population=231800",
    "two_step_workflow.py": "paragraph: The moon's pull raises a bulge of sea that the turning earth carries along.",
    "agent_with_tool.py": "answer: It is 19 °C in Lisbon today.",
    "fal_media_offline.py": "transcript: Hello there. General Kenobi.",
    "speech_provider.py": "audio: 1 clip, audio/wav, 16000 Hz, 0.60 s, 9600 frames, 3 words",
    "local_gguf_chat.py": "answer: aaaaaaaa (length)",
    "local_tensor_chat.py": "answer: aaaaaaaa (length)",
}


def test_every_example_has_a_key_line():
    assert sorted(p.name for p in EXAMPLES.glob("*.py") if p.name not in HELPERS) == sorted(KEY_LINES)


@pytest.mark.parametrize("name", sorted(KEY_LINES))
def test_every_example_says_how_to_run_it(name):
    # One run line everywhere, on the project's environment, which has what the examples import (numpy, pydantic).
    run_line = f"    PYTHONPATH=build/dev/python .venv/bin/python examples/{name}"
    docstring = (EXAMPLES / name).read_text(encoding="utf-8").split('"""')[1]
    assert any(line.startswith(run_line) for line in docstring.splitlines()), name


@pytest.mark.parametrize("name", sorted(KEY_LINES))
def test_example_runs_offline(name):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENAI_API_KEY", "LOCAL_LLM_URL", "TRAVIK_LOG", "FAL_KEY")}
    module_dir = str(pathlib.Path(travik.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    env["PYTHONIOENCODING"] = "utf-8"
    # Development mode, with an unclosed file or pipe an error: what a careful user runs first.
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error::ResourceWarning", str(EXAMPLES / name)],
                          env=env, capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stderr
    assert KEY_LINES[name] in done.stdout.splitlines(), done.stdout
    assert done.stdout.splitlines()[0].strip(), done.stdout  # no blank lines ahead of the first result
    # Nothing a user would take for a fault: a library warning, a traceback, an ignored exception, and nothing of
    # the module outliving the interpreter (its leak report would land on stderr).
    for mark in (" WARN ", " ERROR ", "Traceback", "Exception ignored", "ResourceWarning", "never awaited", "leaked"):
        assert mark not in done.stderr, done.stderr
