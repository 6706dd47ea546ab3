"""The two everyday commands run in the project's virtual environment: `make demo` builds only the module,
`make test` everything, and scripts/install-deps makes the environment once, from the chosen interpreter, and
reuses it."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

# The checkout: the nearest folder above that holds pyproject.toml.
ROOT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
VENV_PY = f"{ROOT}/.venv/bin/python"


def planned(*args):
    """The commands make would run (make -n): each line's commands, split where the shell runs one after or beside
    another, without their redirections."""
    done = subprocess.run(["make", "-n", "JOBS=3", *args], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    commands = []
    for line in done.stdout.splitlines():
        for part in re.split(r"&&|;|(?<![>&])&(?![>&])", line.removesuffix("\\")):
            commands.append(re.sub(r"\s+\d*>&?\S+", "", part).strip())
    return commands


# target -> lines its plan holds, and lines it must not hold.
PLANS = {
    "demo": ([f"{VENV_PY} examples/quickstart.py", "cmake --build build/dev -j 3 --target travik"],
             ["cmake --build build/dev -j 3"]),
    "test": ([f"{VENV_PY} -m pytest -q -p no:benchmark -n 4 tests/python", "cmake --build build/dev -j 3",
              f"{VENV_PY} scripts/check-layers.py", "scripts/run-gtest build/dev/travik_tests 6"],
             ["cmake --build build/dev -j 3 --target travik"]),
}


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("target", sorted(PLANS))
def test_target_plan(target):
    lines = planned(target)
    present, absent = PLANS[target]
    for line in present:
        assert line in lines
    for line in absent:
        assert line not in lines


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_the_environment_is_made_from_python_and_the_build_uses_it(tmp_path):
    lines = planned("PYTHON=python3.99", f"BUILD_DIR={tmp_path}/build", "configure")
    assert f"PYTHON=python3.99 VENV={ROOT}/.venv scripts/install-deps" in lines
    assert any(f"-DPython_EXECUTABLE={VENV_PY}" in line for line in lines)


def install_deps(venv):
    env = dict(os.environ, PYTHON=sys.executable, VENV=str(venv))
    done = subprocess.run([str(ROOT / "scripts" / "install-deps")], env=env, capture_output=True, text=True,
                          timeout=300)
    return done


BASE_HAS_PACKAGES = subprocess.run(
    [getattr(sys, "_base_executable", sys.executable), "-c", "import nanobind, pydantic, pytest, clang_format"],
    capture_output=True).returncode == 0


@pytest.mark.skipif(not BASE_HAS_PACKAGES, reason="the environment would download its packages")
def test_install_deps_makes_the_environment_once_and_anew_when_broken(tmp_path):
    venv = tmp_path / "env"
    made = f"-m venv --system-site-packages {venv}"

    first = install_deps(venv)
    assert first.returncode == 0, first.stderr
    assert made in first.stdout
    # The interpreter's own packages count: nothing is downloaded for this one.
    assert "pip install" not in first.stdout
    probe = [str(venv / "bin" / "python"), "-c", "import sys, pydantic; print(sys.prefix != sys.base_prefix)"]
    assert subprocess.run(probe, capture_output=True, text=True).stdout == "True\n"

    again = install_deps(venv)
    assert again.returncode == 0, again.stderr
    assert again.stdout == ""

    (venv / "bin" / "python").unlink()
    (venv / "bin" / "python").symlink_to("/nonexistent/python")
    remade = install_deps(venv)
    assert remade.returncode == 0, remade.stderr
    assert made in remade.stdout


def test_install_deps_leaves_a_folder_that_is_not_an_environment(tmp_path):
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "notes.txt").write_text("keep")
    done = install_deps(folder)
    assert done.returncode != 0
    assert f"install-deps: {folder} is not a virtual environment" in done.stderr
    assert (folder / "notes.txt").read_text() == "keep"
