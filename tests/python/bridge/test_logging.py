"""Import-time logging set-up and thread start-up, each case in a fresh interpreter."""
import os
import pty
import re
import subprocess
import sys

import pytest

EMIT = """
import travik, _travik_testing as t
t.emit_log('warn', 'travik::test', 'warned')
t.emit_log('info', 'travik::test', 'informed')
t.emit_log('debug', 'travik::test', 'debugged')
"""


def run(code, **env_overrides):
    env = {k: v for k, v in os.environ.items() if k not in ("TRAVIK_LOG", "NO_COLOR")}
    env.update(env_overrides)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.mark.parametrize(
    "value, printed",
    [
        (None, ["warned"]),
        ("debug", ["warned", "informed", "debugged"]),
        ("info", ["warned", "informed"]),
        ("", []),
        ("not a directive!", ["warned"]),
        ("travik::test=debug", ["warned", "informed", "debugged"]),
        ("error,travik=info", ["warned", "informed"]),
        ("other=trace", []),
    ],
)
def test_filter_variable(value, printed):
    env = {"NO_COLOR": "1"}
    if value is not None:
        env["TRAVIK_LOG"] = value
    lines = run(EMIT, **env).splitlines()
    assert [line.rsplit(" ", 1)[-1] for line in lines] == printed


def test_line_layout():
    (line,) = run(EMIT, NO_COLOR="1").splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN travik::test: warned", line), line


def run_on_terminal(code, **env_overrides):
    """Standard error of the child on a pseudo-terminal; what it printed there."""
    env = {k: v for k, v in os.environ.items() if k not in ("TRAVIK_LOG", "NO_COLOR")}
    env.update(env_overrides)
    master, slave = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            piece = os.read(master, 4096)
        except OSError:  # the child closed its side
            break
        if not piece:
            break
        out += piece
    os.close(master)
    assert child.wait(timeout=60) == 0, out
    return out.decode()


def run_into_file(code, tmp_path, **env_overrides):
    env = {k: v for k, v in os.environ.items() if k not in ("TRAVIK_LOG", "NO_COLOR")}
    env.update(env_overrides)
    path = tmp_path / "stderr.txt"
    with open(path, "w") as sink:
        subprocess.run([sys.executable, "-c", code], env=env, stderr=sink, check=True, timeout=60)
    return path.read_text()


@pytest.mark.parametrize("stream, no_color, coloured", [
    ("terminal", "1", False),
    ("terminal", "", True),
    ("terminal", None, True),
    ("pipe", None, False),
    ("pipe", "", False),
    ("pipe", "1", False),
    ("file", None, False),
])
def test_colour_only_on_a_terminal(stream, no_color, coloured, tmp_path):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    if stream == "terminal":
        out = run_on_terminal(EMIT, **env)
    elif stream == "file":
        out = run_into_file(EMIT, tmp_path, **env)
    else:
        out = run(EMIT, **env)
    assert "warned" in out
    assert ("\x1b[" in out) == coloured


def test_import_starts_no_thread():
    code = """
import os, threading
before = (len(os.listdir('/proc/self/task')), threading.active_count())
import travik
after = (len(os.listdir('/proc/self/task')), threading.active_count())
assert before == after, (before, after)
"""
    run(code, TRAVIK_LOG="trace")
