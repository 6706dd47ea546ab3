"""`import travik`: wall time and resident memory, against importing `json` and `asyncio` in a fresh interpreter,
median of 20 runs; then `python -X importtime -c 'import travik'` (its own and cumulative microseconds, median) and
what the import brings into sys.modules, and the shared libraries it maps (gRPC's among them, which must wait
for the first gRPC use).

Run after a build: PYTHONPATH=build/dev/python python bench/import_bench.py
"""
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


def measure(module, runs=20):
    times, rss = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", SNIPPET.format(module=module)], capture_output=True, text=True,
                             check=True).stdout.split()
        times.append(float(out[0]))
        rss.append(int(out[1]))
    return statistics.median(times), statistics.median(rss)


def main():
    base_time, base_rss = measure("sys")
    for module in ("json", "asyncio", "travik"):
        t, rss = measure(module)
        print(f"import {module:8}: {t * 1e3:6.1f} ms, peak RSS {rss / 1024:6.1f} MB "
              f"(+{(rss - base_rss) / 1024:.1f} MB over a bare interpreter)")
    own, cumulative = [], []
    for _ in range(20):
        err = subprocess.run([sys.executable, "-X", "importtime", "-c", "import travik"], capture_output=True,
                             text=True, check=True).stderr
        for line in err.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2] == "travik":
                own.append(int(fields[0].split()[-1]))
                cumulative.append(int(fields[1]))
    print(f"-X importtime travik: {statistics.median(own) / 1e3:.1f} ms own, "
          f"{statistics.median(cumulative) / 1e3:.1f} ms with what it imports")
    added = subprocess.run([sys.executable, "-c", "import sys; before = set(sys.modules); import travik; "
                            "print(' '.join(sorted(set(sys.modules) - before - {'travik'})))"],
                           capture_output=True, text=True, check=True).stdout.split()
    print(f"modules imported by travik: {len(added)} {' '.join(added[:12])}{' ...' if len(added) > 12 else ''}")

    mapped = subprocess.run([sys.executable, "-c", MAPPED], capture_output=True, text=True, check=True).stdout.split()
    grpc = [name for name in mapped if name.startswith(("libgrpc", "libprotobuf", "libabsl", "libtravik_grpc"))]
    print(f"shared libraries mapped by import travik: {len(mapped)}, of them gRPC, protobuf and absl: {len(grpc)}")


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
