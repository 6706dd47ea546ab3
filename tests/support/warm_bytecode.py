"""Compiles the test tree once, before pytest's workers start, so that each worker loads it instead.

Every worker imports every test module it collects, and pytest rewrites a test module's asserts before compiling it:
about half of a worker's start on this tree. Pytest caches a rewritten module beside its source and Python a helper
module likewise, and both read their caches whatever PYTHONDONTWRITEBYTECODE says; but they write them only when it
is unset, and in a fresh clone the workers all start at once, so each compiled the whole tree. Here the controller
writes both caches first, with pytest's own rewriting and cache writer. A pytest whose internals differ leaves the
workers to compile as before.
"""
import compileall
import os
import pathlib


def warm(config, paths, helpers):
    """Test modules and conftest files under `paths` get pytest's rewritten caches, the other modules under `paths`
    and `helpers` Python's."""
    try:
        from _pytest.assertion import rewrite
        from _pytest.pathlib import fnmatch_ex

        state = config.stash[rewrite.assertstate_key]
        read_pyc, rewrite_test, write_pyc = rewrite._read_pyc, rewrite._rewrite_test, rewrite._write_pyc
        cache_dir, tail = rewrite.get_cache_dir, rewrite.PYC_TAIL
    except (ImportError, AttributeError, KeyError):
        return
    patterns = config.getini("python_files")
    modules = {p for root in paths for p in (root.rglob("*.py") if root.is_dir() else [root]) if p.suffix == ".py"}
    modules |= {p for root in helpers for p in root.rglob("*.py")}
    for module in sorted(modules):
        if "__pycache__" in module.parts:
            continue
        if module.name == "conftest.py" or any(fnmatch_ex(pattern, module) for pattern in patterns):
            folder = cache_dir(module)
            pyc = folder / (module.name[:-3] + tail)
            if read_pyc(module, pyc) is not None:
                continue
            try:
                os.makedirs(folder, exist_ok=True)
                stat, code = rewrite_test(module, config)
            except (OSError, SyntaxError):
                continue  # the worker reports it when it imports the module
            write_pyc(state, code, stat, pyc)
        else:
            compileall.compile_file(str(module), quiet=2)


def wanted(config):
    """Whether this process is the controller of pytest-xdist workers that rewrite asserts."""
    if hasattr(config, "workerinput") or config.getoption("assertmode", "plain") != "rewrite":
        return False
    return bool(config.getoption("numprocesses", None))


def paths_of(config):
    """The folders and files the run collects from."""
    paths = []
    for arg in config.args:
        path = config.invocation_params.dir / arg.split("::")[0]
        paths.append((path if path.exists() else config.rootpath / arg.split("::")[0]).resolve())
    return paths
