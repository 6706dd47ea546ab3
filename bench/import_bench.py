"""`import travik`: wall time and resident memory, against importing `json` and `asyncio` in a fresh interpreter.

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


def measure(module, runs=7):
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


if __name__ == "__main__":
    main()
