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


def measure(module, runs=20, env=None):
    times, rss = [], []
    for _ in range(runs):
        out = run(["-c", SNIPPET.format(module=module)], env).stdout.split()
        times.append(float(out[0]))
        rss.append(int(out[1]))
    return statistics.median(times), statistics.median(rss)


def report(label, env=None):
    base_time, base_rss = measure("sys", env=env)
    print(f"[{label}]")
    for module in ("json", "asyncio", "travik"):
        t, rss = measure(module, env=env)
        print(f"import {module:8}: {t * 1e3:6.1f} ms, peak RSS {rss / 1024:6.1f} MB "
              f"(+{(rss - base_rss) / 1024:.1f} MB over a bare interpreter)")
    own, cumulative = [], []
    for _ in range(20):
        err = run(["-X", "importtime", "-c", "import travik"], env).stderr
        for line in err.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2] == "travik":
                own.append(int(fields[0].split()[-1]))
                cumulative.append(int(fields[1]))
    print(f"-X importtime travik: {statistics.median(own) / 1e3:.1f} ms own, "
          f"{statistics.median(cumulative) / 1e3:.1f} ms with what it imports")
    added = run(["-c", "import sys; before = set(sys.modules); import travik; "
                 "print(' '.join(sorted(set(sys.modules) - before - {'travik'})))"], env).stdout.split()
    print(f"modules imported by travik: {len(added)} {' '.join(added[:12])}{' ...' if len(added) > 12 else ''}")

    mapped = run(["-c", MAPPED], env).stdout.split()
    grpc = [name for name in mapped if name.startswith(("libgrpc", "libprotobuf", "libabsl", "libtravik_grpc"))]
    curl = [name for name in mapped if name.startswith(("libcurl", "libnghttp2", "libgnutls", "libssh2", "libtravik_curl"))]
    print(f"shared libraries mapped by import travik: {len(mapped)}, of them gRPC, protobuf and absl: {len(grpc)}, "
          f"libcurl and its own: {len(curl)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", help="a python folder holding another build of the module, measured too")
    args = parser.parse_args()
    builds = [("this build", None)] + ([(f"compared: {args.compare}", args.compare)] if args.compare else [])
    # One build after the other in the same run: compare ratios, the machine's load moves absolute times.
    for label, env in builds:
        report(label, env)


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
