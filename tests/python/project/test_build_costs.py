"""The build's cost accounting: scripts/compile-cost times each unit by CPU, a compiler-cache hit counts at its last
real compile, and scripts/build-report.py fails past the budget."""
import importlib.util
import json
import os
import pathlib
import shlex
import shutil
import stat
import subprocess
import sys

import pytest

# The checkout: the nearest folder above that holds pyproject.toml.
ROOT = next(p for p in pathlib.Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
LAUNCHER = ROOT / "scripts" / "compile-cost"
REPORT = ROOT / "scripts" / "build-report.py"
OBJECT = "CMakeFiles/t.dir/a.cpp.o"

# A compiler that spends a fifth of a CPU-second (by the clock it is measured with, so a faster interpreter spends
# as much), counts its runs and writes its -o file.
FAKE_COMPILER = f"""#!{sys.executable}
import sys, pathlib, time
start = time.process_time()
while time.process_time() - start < 0.2:
    pass
runs = pathlib.Path("runs")
runs.write_text(str(int(runs.read_text()) + 1 if runs.exists() else 1))
pathlib.Path(sys.argv[sys.argv.index("-o") + 1]).write_text("object")
"""
# A compiler cache that reports a hit (and writes the object without compiling) while FAKE_HIT is set, unless told
# to recache; otherwise it compiles, as ccache does on a miss.
FAKE_CCACHE = """#!/bin/sh
if [ -n "$FAKE_HIT" ] && [ -z "$CCACHE_RECACHE" ]; then
  [ -n "$CCACHE_STATSLOG" ] && printf '# a.cpp\\ndirect_cache_hit\\n' >> "$CCACHE_STATSLOG"
  out=""; prev=""; for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
  echo object > "$out"; exit 0
fi
[ -n "$CCACHE_STATSLOG" ] && printf '# a.cpp\\ncache_miss\\n' >> "$CCACHE_STATSLOG"
exec "$@"
"""


def write_tool(path: pathlib.Path, text: str) -> pathlib.Path:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def build(tmp_path, monkeypatch):
    (tmp_path / "CMakeFiles" / "t.dir").mkdir(parents=True)
    tools = tmp_path / "tools"
    tools.mkdir()
    compiler = write_tool(tools / "cc", FAKE_COMPILER)
    ccache = write_tool(tools / "ccache", FAKE_CCACHE)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TRAVIK_BUILD_COSTS", str(tmp_path / "costs.tsv"))
    monkeypatch.delenv("FAKE_HIT", raising=False)

    def compile_unit(*, flags=("-O1",), hit=False):
        env = dict(os.environ, FAKE_HIT="1" if hit else "")
        args = [str(LAUNCHER), str(ccache), str(compiler), *flags, "-c", "a.cpp", "-o", OBJECT]
        subprocess.run(args, check=True, env=env)
        seconds, how = pathlib.Path(OBJECT + ".cost").read_text().split()
        runs = int(pathlib.Path("runs").read_text()) if pathlib.Path("runs").exists() else 0
        return float(seconds), how, runs

    return compile_unit


def test_a_hit_counts_at_the_last_real_compile_of_the_same_flags(build):
    seconds, how, runs = build()
    assert how == "compiled" and runs == 1 and seconds > 0.05
    hit_seconds, how, runs = build(hit=True)
    assert (hit_seconds, how, runs) == (seconds, "cached", 1)
    # Other flags are another unit: its hit is unknown, so it is compiled once more to learn its cost.
    other, how, runs = build(flags=("-O2",), hit=True)
    assert how == "compiled" and runs == 2 and other > 0.05
    assert build(flags=("-O2",), hit=True)[1:] == ("cached", 2)


def test_a_failed_compile_records_nothing(build, tmp_path):
    write_tool(tmp_path / "tools" / "cc", "#!/bin/sh\nexit 3\n")
    with pytest.raises(subprocess.CalledProcessError) as failed:
        build()
    assert failed.value.returncode == 3
    assert not (tmp_path / "costs.tsv").exists()


@pytest.mark.skipif(shutil.which("ninja") is None, reason="needs ninja")
def test_the_report_fails_past_the_budget(tmp_path):
    (tmp_path / "build.ninja").write_text(
        f"rule cc\n  command = true\nbuild {OBJECT}: cc a.cpp\nbuild CMakeFiles/tool.dir/b.cpp.o: cc b.cpp\nbuild all: phony {OBJECT}\n")
    (tmp_path / "CMakeFiles" / "t.dir").mkdir(parents=True)
    budget = tmp_path / "budget.txt"

    def report(cost: str, allowed: str):
        (tmp_path / (OBJECT + ".cost")).write_text(cost)
        budget.write_text(f"# compile CPU-seconds\n{allowed}\n")
        return subprocess.run([sys.executable, str(REPORT), str(tmp_path), "--budget", str(budget)],
                              capture_output=True, text=True)

    within = report("12.5 cached\n", "20")
    assert within.returncode == 0, within.stdout
    assert "1 units, 12.5 CPU-s" in within.stdout and "1 served by the compiler cache" in within.stdout
    over = report("25.0 compiled\n", "20")
    assert over.returncode == 1
    assert "FAILED: 25 CPU-s of compiling passes the budget of 20 CPU-s" in over.stdout


def tree_of(module_file: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path, pathlib.Path] | None:
    """The build tree a module file was built in (CMake puts the extensions in <tree>/python), its compile
    database and the checkout it was configured from; None for a module outside a configured tree."""
    tree = module_file.resolve().parent.parent
    commands = tree / "compile_commands.json"
    try:
        cache = (tree / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    source = next((line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("CMAKE_HOME_DIRECTORY:")),
                  None)
    if source is None or not commands.is_file():
        return None
    return tree, commands, pathlib.Path(source)


@pytest.fixture
def compile_database():
    """The compile database of the tree under test: the one the loaded module comes from, whichever it is (a
    sanitizer tree's tests must not read another tree's, stale or not)."""
    spec = importlib.util.find_spec("travik")
    if spec is None or spec.origin is None:
        pytest.skip("travik is not importable")
    found = tree_of(pathlib.Path(spec.origin))
    if found is None:
        pytest.skip(f"{spec.origin} is not in a configured build tree with a compile database")
    tree, commands, source = found
    units = {}
    for entry in json.loads(commands.read_text()):
        units[entry["file"]] = shlex.split(entry.get("command", "")) or entry.get("arguments", [])
    return source, units


def test_the_tree_under_test_is_the_one_the_module_comes_from(tmp_path):
    checkout = tmp_path / "clone"
    # A stale default tree beside the tree the module was built in: the module's own tree is the one read.
    for name in ("dev", "asan"):
        (tmp_path / name / "python").mkdir(parents=True)
        (tmp_path / name / "compile_commands.json").write_text("[]")
        (tmp_path / name / "CMakeCache.txt").write_text(f"# cache\nCMAKE_HOME_DIRECTORY:INTERNAL={checkout}\n")
    module = tmp_path / "asan" / "python" / "travik.so"
    module.write_bytes(b"")
    assert tree_of(module) == (tmp_path / "asan", tmp_path / "asan" / "compile_commands.json", checkout)
    (tmp_path / "asan" / "compile_commands.json").unlink()
    assert tree_of(module) is None
    assert tree_of(tmp_path / "site-packages" / "travik.so") is None


def test_no_compile_command_holds_the_checkout_path_in_a_define(compile_database):
    # The compiler cache makes paths relative to the checkout, but not inside a define's value: one such define
    # would make every clone miss the cache for every unit it reaches.
    source, units = compile_database
    leaking = [
        (name, arg)
        for name, args in units.items()
        for arg in args
        if arg.startswith("-D") and str(source) in arg
    ]
    assert leaking == []


# Units whose flags differ from their target's: batching must neither fold them into a batch (losing the flag)
# nor hand the flag to their neighbours.
OWN_FLAG_UNITS = [
    ("src/local/bert/bert_encoder.cpp", "-O3"),
    ("src/tokenizers/tiktoken/ascii_split.cpp", "-O2"),
    ("src/tokenizers/tiktoken/byte_pair.cpp", "-O2"),
    ("src/tokenizers/tiktoken/encoding.cpp", "-O2"),
    ("src/tokenizers/tiktoken/unicode_split.cpp", "-O2"),
    ("src/local/onnx/ort_runtime.cpp", "onnxruntime"),
    ("src/python/convert/json_value.cpp", "-O2"),
]


def test_units_with_flags_of_their_own_keep_them_and_lend_them_to_no_batch(compile_database):
    source_dir, units = compile_database
    batches = {name: args for name, args in units.items() if "/unity/" in name}
    assert batches, "no unity batches in the build"
    for source, flag in OWN_FLAG_UNITS:
        args = units.get(str(source_dir / source))
        assert args is not None, f"{source} is not compiled as a unit of its own"
        assert any(flag in arg for arg in args), (source, flag)
        included = [name for name in batches if f'"{source}"' in pathlib.Path(name).read_text()]
        assert included == [], (source, included)
        assert not any(flag in arg for args in batches.values() for arg in args if flag.startswith("-O")), flag
