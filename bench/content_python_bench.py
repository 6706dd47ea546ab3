"""Local-file content store from Python: put and streamed fetch of a large file (4 KiB chunks) against
shutil.copyfileobj with a 4 KiB buffer, as time ratios, and the peak resident memory of a streamed fetch.

    PYTHONPATH=build/dev/python python3 bench/content_python_bench.py [--mb 256]

The streamed fetch runs in a fresh process, so its peak (VmHWM) is not hidden by the put's buffer."""
import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

import travik

CHUNK = 4096


def rss_peak_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


async def put_and_fetch(root: str, data: bytes):
    store = travik.ContentStore.local_file(root)
    start = time.perf_counter()
    handle = await store.put(data)
    put_s = time.perf_counter() - start
    start = time.perf_counter()
    total = 0
    async for chunk in await store.fetch_stream(handle):
        total += len(chunk)
    fetch_s = time.perf_counter() - start
    assert total == len(data)
    return put_s, fetch_s, handle


def copy_baseline(path: str, data: bytes):
    src = path + ".src"
    with open(src, "wb") as out:
        out.write(data)
    start = time.perf_counter()
    with open(src, "rb") as fin, open(path + ".dst", "wb") as fout:
        shutil.copyfileobj(fin, fout, CHUNK)
    copy_s = time.perf_counter() - start
    start = time.perf_counter()
    with open(src, "rb") as fin:
        while fin.read(CHUNK):
            pass
    read_s = time.perf_counter() - start
    return copy_s, read_s


def streamed_fetch_peak(path: str) -> None:
    """Child: register the file in place, stream it, print the peak RSS growth in KiB."""

    async def run():
        store = travik.ContentStore.local_file(os.path.dirname(path) + "/child-root")
        handle = await store.put(__import__("pathlib").Path(path))
        before = rss_peak_kib()
        total = 0
        async for chunk in await store.fetch_stream(handle):
            total += len(chunk)
        print(rss_peak_kib() - before, total)

    asyncio.run(run())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=256)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        streamed_fetch_peak(args.child)
        return
    data = os.urandom(1 << 20) * args.mb
    with tempfile.TemporaryDirectory() as tmp:
        put_s, fetch_s, _ = asyncio.run(put_and_fetch(os.path.join(tmp, "store"), data))
        copy_s, read_s = copy_baseline(os.path.join(tmp, "plain"), data)
        out = subprocess.run([sys.executable, __file__, "--child", os.path.join(tmp, "plain.src")],
                             capture_output=True, text=True, check=True).stdout.split()
        print(f"size: {args.mb} MiB, chunk {CHUNK} B")
        print(f"put (bytes body):      {put_s:.3f} s   copyfileobj write: {copy_s:.3f} s   ratio {put_s / copy_s:.2f}")
        print(f"fetch_stream (4 KiB):  {fetch_s:.3f} s   4 KiB reads:       {read_s:.3f} s   ratio {fetch_s / read_s:.2f}")
        print(f"streamed fetch peak RSS growth: {int(out[0]) / 1024:.1f} MiB over {int(out[1]) >> 20} MiB streamed")


if __name__ == "__main__":
    main()
