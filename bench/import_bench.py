"""`import travik`: wall time and resident memory, against importing `json` and `asyncio` in a fresh interpreter,
median of 20 runs; then `python -X importtime -c 'import travik'` (its own and cumulative microseconds, median) and
what the import brings into sys.modules, and the shared libraries it maps (gRPC's and libcurl's among them, which
must wait for their first use).

Run after a build: PYTHONPATH=build/dev/python python bench/import_bench.py
With `--compare DIR` a module in DIR (another build's python folder) is measured in the same run, each measure
taken of both by turns, and printed beside the first.
"""
import argparse
import os
import statistics
import subprocess
import sys

SNIPPET = """
import resource, time
start = time.perf_counter()
import {module}
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run(args, env=None):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, check=True,
                          env=None if env is None else {**os.environ, "PYTHONPATH": env})


def measure(module, envs, runs=20):
    """Median wall time and peak RSS of importing `module` under each environment, the runs taken by turns."""
    times, rss = [[] for _ in envs], [[] for _ in envs]
    for _ in range(runs):
        for index, env in enumerate(envs):
            out = run(["-c", SNIPPET.format(module=module)], env).stdout.split()
            times[index].append(float(out[0]))
            rss[index].append(int(out[1]))
    return [(statistics.median(t), statistics.median(r)) for t, r in zip(times, rss)]


def importtime(envs, runs=20):
    """Median microseconds of travik's own line in `-X importtime`, per environment, the runs taken by turns."""
    own = [[] for _ in envs]
    for _ in range(runs):
        for index, env in enumerate(envs):
            for line in run(["-X", "importtime", "-c", "import travik"], env).stderr.splitlines():
                fields = [field.strip() for field in line.split("|")]
                if len(fields) == 3 and fields[2] == "travik":
                    own[index].append(int(fields[1]))
    return [statistics.median(values) for values in own]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", help="a python folder holding another build of the module, measured too")
    args = parser.parse_args()
    builds = [("this build", None)] + ([(f"compared: {args.compare}", args.compare)] if args.compare else [])
    envs = [env for _, env in builds]
    # Every measure takes its runs of each build by turns, so the machine's load falls on all of them alike.
    bare = measure("sys", envs)
    imports = {module: measure(module, envs) for module in ("json", "asyncio", "travik")}
    own = importtime(envs)
    for index, (label, env) in enumerate(builds):
        print(f"[{label}]")
        for module, results in imports.items():
            t, rss = results[index]
            print(f"import {module:8}: {t * 1e3:6.1f} ms, peak RSS {rss / 1024:6.1f} MB "
                  f"(+{(rss - bare[index][1]) / 1024:.1f} MB over a bare interpreter)")
        print(f"-X importtime travik: {own[index] / 1e3:.1f} ms")
        added = run(["-c", "import sys; before = set(sys.modules); import travik; "
                     "print(' '.join(sorted(set(sys.modules) - before - {'travik'})))"], env).stdout.split()
        print(f"modules imported by travik: {len(added)} {' '.join(added[:12])}{' ...' if len(added) > 12 else ''}")
        code, rest = resident(env)
        print(f"travik's own mappings resident after the import: code {code / 1024:.1f} MB, the rest {rest / 1024:.1f} MB")
        mapped = run(["-c", MAPPED], env).stdout.split()
        grpc = [name for name in mapped if name.startswith(("libgrpc", "libprotobuf", "libabsl", "libtravik_grpc"))]
        lazy = [name for name in mapped if name.startswith(("libcurl", "libnghttp2", "libgnutls", "libssh2", "libcrypto",
                                                            "libtravik_curl", "libtravik_crypto"))]
        print(f"shared libraries mapped by import travik: {len(mapped)} ({' '.join(mapped)}); of them gRPC, protobuf "
              f"and absl: {len(grpc)}, libcurl, libcrypto and theirs: {len(lazy)}")
    if len(builds) == 2:
        (t0, r0), (t1, r1) = imports["travik"]
        print(f"this build / compared: import {t0 / t1:.2f}x the time, "
              f"{(r0 - bare[0][1]) / max(r1 - bare[1][1], 1):.2f}x the added RSS")


# Kilobytes of the module file's mappings resident after the import: its code, then everything else it maps.
RESIDENT = """
import travik
code = rest = 0
with open("/proc/self/smaps") as smaps:
    for line in smaps:
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5:
            ours = len(fields) > 5 and fields[5] == travik.__file__
            executable = "x" in fields[1]
        elif ours and fields[0] == "Rss:":
            code, rest = (code + int(fields[1]), rest) if executable else (code, rest + int(fields[1]))
print(code, rest)
"""


def resident(env, runs=5):
    """Median kilobytes of the module's code and of its other mappings resident after the import."""
    values = [[int(field) for field in run(["-c", RESIDENT], env).stdout.split()] for _ in range(runs)]
    return statistics.median(v[0] for v in values), statistics.median(v[1] for v in values)


# The shared libraries `import travik` adds to a bare interpreter's.
MAPPED = """
def mapped():
    with open("/proc/self/maps") as maps:
        return {line.rsplit("/", 1)[-1].strip() for line in maps if ".so" in line}
before = mapped()
import travik
print(" ".join(sorted(mapped() - before)))
"""


if __name__ == "__main__":
    main()
