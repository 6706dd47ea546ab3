"""The layering check on small trees: each case is one include in one file, and the check must pass or name it."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]

# (file under src/, the header it includes, a text the failure names or None when the check passes)
CASES = [
    # the core's own floors
    ("llm/a.cpp", "base/json/json.h", None),
    ("base/a.cpp", "llm/model.h", "from a floor at or above it"),
    ("llm/a.cpp", "workflow/engine.h", "from a floor at or above it"),
    # the binding layer's shared folders
    ("python/convert/a.cpp", "python/bridge/errors.h", None),
    ("python/bridge/a.cpp", "python/convert/json_value.h", "'bridge' (floor 0)"),
    ("python/types/a.cpp", "python/convert/json_value.h", None),
    ("python/convert/a.cpp", "python/types/usage.h", "'convert' (floor 1)"),
    # families over the shared folders, on their core component's floors
    ("python/providers/a.cpp", "python/types/usage.h", None),
    ("python/types/a.cpp", "python/providers/completion_model.h", "'types' (floor 2)"),
    ("python/custom/a.cpp", "python/providers/provider_info.h", None),
    ("python/custom/a.cpp", "python/compute/records.h", "'custom' (floor 5)"),
    ("python/providers/a.cpp", "python/local/onnx_models.h", "'providers' (floor 5)"),
    ("python/compute/a.cpp", "python/local/shell_options.h", "'compute' (floor 7)"),
    ("python/local/a.cpp", "python/compute/transcription.h", None),
    ("python/memory/a.cpp", "python/pipeline/x.h", "'memory' (floor 6)"),
    ("python/pipeline/a.cpp", "python/workflow/events.h", None),
    ("python/workflow/a.cpp", "python/decorators/configs.h", None),
    ("python/decorators/a.cpp", "python/workflow/events.h", "'decorators' (floor 5)"),
    # the module's own files on top; the registration list is every family's
    ("python/module.cpp", "python/compute/fal_provider.h", None),
    ("python/workflow/a.cpp", "python/families.h", None),
    ("python/workflow/a.cpp", "python/name_table.h", "'workflow' (floor 5)"),
    ("python/module.cpp", "python/name_table.h", None),
    # paths the check cannot place
    ("python/custom/a.cpp", "python//custom/custom_provider.h", "empty folder"),
    ("python/custom/a.cpp", "python/nowhere/x.h", "no floor in the binding layer"),
]


def run_check(tmp_path, source, header):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "check-layers.py", tmp_path / "scripts")
    path = tmp_path / "src" / source
    path.parent.mkdir(parents=True)
    path.write_text(f'#include "{header}"\n', encoding="utf-8")
    return subprocess.run([sys.executable, str(tmp_path / "scripts" / "check-layers.py")], capture_output=True,
                          text=True)


@pytest.mark.parametrize(("source", "header", "problem"), CASES)
def test_an_include_passes_or_is_named(tmp_path, source, header, problem):
    done = run_check(tmp_path, source, header)
    if problem is None:
        assert done.returncode == 0, done.stdout
        assert done.stdout == "layering check: ok\n"
    else:
        assert done.returncode == 1
        assert f"{source}: " in done.stdout and problem in done.stdout, done.stdout


def test_a_folder_without_a_floor_in_the_binding_layer_fails(tmp_path):
    done = run_check(tmp_path, "python/nowhere/a.cpp", "python/bridge/errors.h")
    assert done.returncode == 1
    assert "folder 'nowhere' has no floor in the binding layer" in done.stdout


@pytest.mark.parametrize(("source", "line", "refused"), [
    ("python/types/a.cpp", "  nb::gil_scoped_release unlocked;", True),
    ("python/workflow/a.cpp", "  PyThreadState* state = PyEval_SaveThread();", True),
    ("python/local/a.cpp", "  Py_BEGIN_ALLOW_THREADS", True),
    ("python/types/a.cpp", "  bridge::Unlocked unlocked;", False),
    ("python/bridge/a.cpp", "  nb::gil_scoped_release release;", False),  # the bridge's own exit step may
])
def test_a_family_lets_go_of_the_interpreter_lock_through_the_bridge(tmp_path, source, line, refused):
    done = run_check(tmp_path, source, "python/bridge/unlocked.h")
    assert done.returncode == 0, done.stdout
    with open(tmp_path / "src" / source, "a", encoding="utf-8") as file:
        file.write(line + "\n")
    done = subprocess.run([sys.executable, str(tmp_path / "scripts" / "check-layers.py")], capture_output=True,
                          text=True)
    if refused:
        assert done.returncode == 1
        assert f"{source}:2: lets go of the interpreter lock itself; use bridge::Unlocked" in done.stdout
    else:
        assert (done.returncode, done.stdout) == (0, "layering check: ok\n")
