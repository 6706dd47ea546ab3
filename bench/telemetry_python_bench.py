"""Tracing overhead per completion from Python: sequential completions against an instant loopback server, untraced,
traced with no exporter, and traced with the Langfuse or the OTLP exporter on. Each case runs in a child
interpreter, since exporters are process-wide.

Run after a build: PYTHONPATH=build/dev/python python bench/telemetry_python_bench.py
"""
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from instant_openai import InstantOpenAiServer  # noqa: E402
from mock_http import MockHttpServer  # noqa: E402

CALLS = 2_000

CHILD = """
    import asyncio, time, travik
    from travik import ChatMessage, CompletionModel, LangfuseConfig, OtlpConfig, ProviderOptions
    case = {case!r}
    if case == "langfuse":
        travik.init_langfuse(LangfuseConfig("pk", "sk", host={langfuse!r}))
    elif case == "otlp":
        travik.init_otlp(OtlpConfig(endpoint={otlp!r}, service_name="bench"))
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk", base_url={url!r} + "/v1"))
    if case != "untraced":
        model = travik.wrap_with_tracing(model, "openai")
    messages = [ChatMessage.user("hi")]
    async def run():
        for _ in range(200):
            await model.complete(messages)
        start = time.perf_counter()
        for _ in range({calls}):
            await model.complete(messages)
        return (time.perf_counter() - start) / {calls}
    print(asyncio.run(run()) * 1e6)
"""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    env = dict(os.environ, NO_COLOR="1")
    env.pop("TRAVIK_LOG", None)
    with InstantOpenAiServer() as server, MockHttpServer() as langfuse:
        langfuse.add_route("/api/public/ingestion", status=207, body='{"successes":[],"errors":[]}')
        results = {}
        for case in ("untraced", "traced", "langfuse", "otlp"):
            code = CHILD.format(case=case, langfuse=langfuse.url, otlp=f"http://127.0.0.1:{closed_port()}",
                                url=server.url, calls=CALLS)
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                                  text=True, timeout=600)
            if done.returncode != 0:
                print(case, "failed:", done.stderr[-2000:])
                continue
            results[case] = float(done.stdout.split()[-1])
        base = results.get("untraced")
        for case, micros in results.items():
            extra = f"  (+{micros - base:.1f} µs)" if base is not None and case != "untraced" else ""
            print(f"{case:>9}: {micros:8.1f} µs per completion{extra}")


if __name__ == "__main__":
    main()
