"""fal's queue and streams from Python, against the repository's mock server running as its own process:

1. 200 concurrent `FalProvider.run` calls with a 10 ms poll interval: wall time, the threads the process holds while
   they wait (no thread per waiting job), and CPU seconds per job, beside a sequential run of the same jobs.
2. The submit and status round trip (`submit` then `status`) next to a raw libcurl loop (ctypes, one reused easy
   handle) posting and polling the same mock.
3. `stream` of 10,000 server-sent chunks through a Python `on_chunk`: chunks per second and CPU µs per chunk.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/fal_python_bench.py
"""
import asyncio
import ctypes
import ctypes.util
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request

SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

import fal_wire  # noqa: E402
import openai_wire  # noqa: E402

os.environ["FAL_KEY"] = "bench-key"
os.environ["TRAVIK_FAL_POLL_MS"] = "10"

import travik  # noqa: E402


class MockProcess:
    """mock_http.py serve in a child process, scripted over its control paths."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        port_file = pathlib.Path(self.dir.name) / "port"
        self.child = subprocess.Popen([sys.executable, str(SUPPORT / "mock_http.py"), "serve", "--port-file",
                                       str(port_file)])
        for _ in range(500):
            if port_file.exists():
                break
            time.sleep(0.01)
        self.url = f"http://127.0.0.1:{port_file.read_text()}"

    def control(self, path, body=None):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode() if body is not None else b"",
                                         method="POST")
        urllib.request.urlopen(request).read()

    def route(self, route):
        self.control("/__mock/routes", route)

    def reset(self):
        self.control("/__mock/reset")

    def close(self):
        self.child.kill()
        self.child.wait()
        self.dir.cleanup()


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def thread_count():
    return len(os.listdir("/proc/self/task"))


def concurrent_runs(mock, jobs=200):
    mock.reset()
    mock.route({"prefix": "/q", **fal_wire.queue(prefix="/q", states=["IN_QUEUE"] * 3 + ["IN_PROGRESS", "COMPLETED"],
                                                  output={"ok": True})})
    fal = travik.FalProvider(options=travik.FalOptions(base_url=mock.url + "/q"))
    request = travik.ComputeRequest(model="fal-ai/bench", input={"prompt": "p"})

    async def many():
        peak = 0
        tasks = [asyncio.ensure_future(fal.run(request)) for _ in range(jobs)]
        while not all(task.done() for task in tasks):
            peak = max(peak, thread_count())
            await asyncio.sleep(0.005)
        for task in tasks:
            task.result()
        return peak

    async def one_by_one(count):
        for _ in range(count):
            await fal.run(request)

    asyncio.run(one_by_one(2))  # warm: runtime, connections
    before_threads = thread_count()
    cpu, wall = cpu_seconds(), time.perf_counter()
    peak = asyncio.run(many())
    cpu, wall = cpu_seconds() - cpu, time.perf_counter() - wall
    seq_cpu, seq_wall = cpu_seconds(), time.perf_counter()
    asyncio.run(one_by_one(20))
    seq_cpu, seq_wall = (cpu_seconds() - seq_cpu) / 20, (time.perf_counter() - seq_wall) / 20
    print(f"{jobs} concurrent run() (5 polls each, 10 ms apart): {wall:.2f} s wall; one job alone takes "
          f"{seq_wall * 1000:.0f} ms, so the {jobs} overlap to the time of {wall / seq_wall:.1f} jobs run one by one")
    print(f"  threads: {before_threads} before, {peak} at most while {jobs} jobs wait "
          f"({(peak - before_threads) / jobs:.3f} extra threads per waiting job)")
    print(f"  CPU per job: {cpu / jobs * 1000:.2f} ms concurrent, {seq_cpu * 1000:.2f} ms sequential "
          f"(ratio {cpu / jobs / seq_cpu:.2f})")


class RawCurl:
    """One reused libcurl easy handle through ctypes: the floor of a Python-driven HTTP loop."""
    CURLOPT_URL, CURLOPT_POSTFIELDS, CURLOPT_HTTPGET = 10002, 10015, 80
    CURLOPT_WRITEFUNCTION, CURLOPT_HTTPHEADER, CURLOPT_PROXY = 20011, 10023, 10004

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("curl"))
        self.lib.curl_easy_init.restype = ctypes.c_void_p
        self.lib.curl_easy_setopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        self.lib.curl_easy_perform.argtypes = [ctypes.c_void_p]
        self.lib.curl_slist_append.restype = ctypes.c_void_p
        self.lib.curl_slist_append.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.easy = self.lib.curl_easy_init()
        self.sink = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                     ctypes.c_void_p)(lambda data, size, count, _: size * count)
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_WRITEFUNCTION, ctypes.cast(self.sink, ctypes.c_void_p))
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_PROXY, ctypes.c_char_p(b""))
        headers = self.lib.curl_slist_append(None, b"Authorization: Key bench-key")
        headers = self.lib.curl_slist_append(headers, b"Content-Type: application/json")
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_HTTPHEADER, headers)
        self.keep = []

    def post(self, url, body):
        url, body = ctypes.c_char_p(url.encode()), ctypes.c_char_p(body)
        self.keep = [url, body]
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_URL, url)
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_POSTFIELDS, body)
        self.lib.curl_easy_perform(self.easy)

    def get(self, url):
        url = ctypes.c_char_p(url.encode())
        self.keep = [url]
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_URL, url)
        self.lib.curl_easy_setopt(self.easy, self.CURLOPT_HTTPGET, ctypes.c_void_p(1))
        self.lib.curl_easy_perform(self.easy)


def round_trips(mock, count=300):
    mock.reset()
    mock.route({"prefix": "/q", **fal_wire.queue(prefix="/q", states=["IN_QUEUE"], urls="none")})
    fal = travik.FalProvider(options=travik.FalOptions(base_url=mock.url + "/q"))
    request = travik.ComputeRequest(model="fal-ai/bench", input={"prompt": "p"})

    async def travik_loop():
        for _ in range(count):
            job = await fal.submit(request)
            await fal.status(job)

    asyncio.run(travik_loop())  # warm
    start = time.perf_counter()
    asyncio.run(travik_loop())
    travik_s = (time.perf_counter() - start) / count
    curl = RawCurl()
    start = time.perf_counter()
    for index in range(count):
        curl.post(mock.url + "/q/fal-ai/bench", b'{"prompt":"p"}')
        curl.get(f"{mock.url}/q/fal-ai/bench/requests/req-{index + 1}/status")
    curl_s = (time.perf_counter() - start) / count
    print(f"submit+status round trip: travik {travik_s * 1e6:.0f} µs, raw libcurl loop {curl_s * 1e6:.0f} µs "
          f"(ratio {travik_s / curl_s:.2f}; the mock server dominates both)")


def stream_chunks(mock, chunks=10_000):
    mock.reset()
    mock.route({"path": "/d/openrouter/router/openai/v1/chat/completions",
                **openai_wire.chat_stream(["x"] * chunks, usage=False)})
    os.environ["TRAVIK_FAL_DIRECT_URL"] = mock.url + "/d"
    fal = travik.FalProvider()
    received = []
    cpu, wall = cpu_seconds(), time.perf_counter()
    async def consume():
        await fal.stream([travik.ChatMessage.user("go")], received.append)

    asyncio.run(consume())
    cpu, wall = cpu_seconds() - cpu, time.perf_counter() - wall
    print(f"stream of {len(received)} chunks through on_chunk: {len(received) / wall:,.0f} chunks/s, "
          f"{cpu / len(received) * 1e6:.1f} CPU µs per chunk (client and callback; the mock runs apart)")


def main():
    mock = MockProcess()
    try:
        concurrent_runs(mock)
        round_trips(mock)
        stream_chunks(mock)
    finally:
        mock.close()


if __name__ == "__main__":
    main()
