"""Pricing: lookup_pricing per call, and refreshing a 10,000-model catalogue against json.loads of it.

Run after a build: PYTHONPATH=build/dev/python python bench/pricing_bench.py
"""
import asyncio
import http.server
import json
import threading
import time

import travik

MODELS = 10_000
LOOKUPS = 200_000


def catalogue_bytes():
    models = {f"vendor/model-{i}-2024-01-01": {"input_per_million": i / 100, "output_per_million": i / 50,
                                               "per_image": None, "per_second": 0.001 * i}
              for i in range(MODELS)}
    return json.dumps({"models": models}).encode()


def serve(body):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    ids = ["openai/GPT-4o-2024-08-06", "claude-sonnet-4", "unknown-model"]
    lookup = best_of(5, lambda: [travik.lookup_pricing(ids[i % 3]) for i in range(LOOKUPS)])
    baseline = best_of(5, lambda: [{}.get(ids[i % 3]) for i in range(LOOKUPS)])
    print(f"lookup_pricing: {lookup / LOOKUPS * 1e9:8.0f} ns/call  "
          f"(dict.get: {baseline / LOOKUPS * 1e9:.0f} ns/call, ratio {lookup / baseline:.1f}x)")

    body = catalogue_bytes()
    server = serve(body)
    url = f"http://127.0.0.1:{server.server_address[1]}/api/pricing.json"
    async def refresh_once():
        return await travik.refresh_pricing(url)

    refresh = best_of(5, lambda: asyncio.run(refresh_once()))
    parse = best_of(5, lambda: json.loads(body))
    server.shutdown()
    print(f"refresh_pricing of {MODELS} models ({len(body) / 1e6:.1f} MB): {refresh * 1e3:7.1f} ms  "
          f"(json.loads alone: {parse * 1e3:.1f} ms, ratio {refresh / parse:.2f}x; refresh includes HTTP and "
          f"registration)")


if __name__ == "__main__":
    main()
