"""Import-time logging set-up and thread start-up, each case in a fresh interpreter."""
import os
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


@pytest.mark.parametrize("no_color, coloured", [("1", False), ("", True), (None, True)])
def test_colour(no_color, coloured):
    env = {} if no_color is None else {"NO_COLOR": no_color}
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
