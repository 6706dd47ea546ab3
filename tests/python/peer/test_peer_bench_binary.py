"""The native benchmark binary's peer benchmarks, when `make bench` has built it: they serve and connect through the
gRPC support library, which the binary must reach (it died with SIGSEGV, reading the failed set-up's error as the
server, when the library was not beside it)."""
import subprocess
from pathlib import Path

import pytest

CHECKOUT = next(p for p in Path(__file__).resolve().parents if (p / "pyproject.toml").is_file())
BENCH = CHECKOUT / "build" / "bench" / "travik_bench"


@pytest.mark.skipif(not BENCH.is_file(), reason="the benchmarks are not built (make bench)")
def test_peer_benchmarks_run_to_their_figures():
    done = subprocess.run([str(BENCH), "--benchmark_filter=BM_PeerInvoke", "--benchmark_min_time=0.01"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for name in ("BM_PeerInvokeInProcess", "BM_PeerInvokeGrpcLoopback/1", "BM_PeerInvokeGrpcLoopback/64"):
        assert name in done.stdout
