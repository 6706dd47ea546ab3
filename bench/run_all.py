"""Runs every benchmark: the native Google Benchmark binaries (when built) and the Python side-by-side runs.

Every bench runs to its end whatever the others do; the run exits non-zero and names each bench that failed, so a
crash never passes for a bench that printed nothing."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
root = here.parent
build = root / "build" / "bench"

runs = []
native = build / "travik_bench"
if native.exists():
    runs.append((native.name, [str(native), "--benchmark_min_time=0.2"]))
provider = build / "travik_provider_bench"
if provider.exists():
    runs.append((provider.name, [str(provider)]))
    runs.append((f"{provider.name} paced", [str(provider), "paced"]))
runs += [(script.name, [sys.executable, str(script)]) for script in sorted(here.glob("*_bench.py"))]

failed = []
for name, command in runs:
    print(f"== {name}", flush=True)
    status = subprocess.run(command, check=False).returncode
    if status != 0:
        # A negative status is the signal that ended the bench.
        failed.append(f"{name} (exit {status})" if status > 0 else f"{name} (signal {-status})")
        print(f"== {name} failed: exit status {status}", flush=True)

if failed:
    print(f"{len(failed)} of {len(runs)} benches failed: {', '.join(failed)}", file=sys.stderr)
    sys.exit(1)
print(f"all {len(runs)} benches ran to their end")
