"""Runs every benchmark: the native Google Benchmark binary (when built) and the Python side-by-side runs."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
root = here.parent

native = root / "build" / "bench" / "travik_bench"
if native.exists():
    print(f"== {native.name}", flush=True)
    subprocess.run([str(native), "--benchmark_min_time=0.2"], check=False)

provider = root / "build" / "bench" / "travik_provider_bench"
if provider.exists():
    print(f"== {provider.name}", flush=True)
    subprocess.run([str(provider)], check=False)
    print(f"== {provider.name} paced", flush=True)
    subprocess.run([str(provider), "paced"], check=False)

for script in sorted(here.glob("*_bench.py")):
    print(f"== {script.name}", flush=True)
    subprocess.run([sys.executable, str(script)], check=False)
