"""CPU per chunk delivered to Python from streams whose chunks arrive many per read: a fal prompt application's
events (one body) and a Gemini stream answered as one whole JSON array, 200 concurrent streams of 256 chunks,
against an instant local server in a child process (so the CPU counted is the client's). Prints each run side by
side; asserts nothing. Compare two builds by running it alternately with each build's modules on the path.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/stream_sources_bench.py [RUNS]
"""
import asyncio
import json
import os
import pathlib
import resource
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
import gemini_wire  # noqa: E402
from openai_wire import sse_bytes  # noqa: E402

STREAMS = 200
CHUNKS = 256


def bodies() -> dict[str, tuple[str, bytes]]:
    """The reply per kind of path: its content type and body."""
    outputs = ["".join(f"t{i} " for i in range(n + 1)) for n in range(CHUNKS - 1)]
    prompt = sse_bytes(fal_wire_events(outputs), "\n")
    array = [event["data"] for event in gemini_wire.stream_events([f"t{i} " for i in range(CHUNKS - 1)])]
    return {"/stream": ("text/event-stream", prompt),
            ":streamGenerateContent": ("application/json", json.dumps(array).encode())}


def fal_wire_events(outputs: list[str]) -> list:
    events = [{"data": {"output": text, "partial": True}} for text in outputs]
    return events + [{"data": {"output": outputs[-1], "partial": False}}]


async def serve() -> None:
    replies = {}
    for marker, (content_type, body) in bodies().items():
        replies[marker] = (b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type.encode() + b"\r\nContent-Length: " +
                           str(len(body)).encode() + b"\r\nConnection: keep-alive\r\n\r\n" + body)

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                target = head.split(b" ", 2)[1].decode()
                length = 0
                for line in head.split(b"\r\n"):
                    if line[:15].lower() == b"content-length:":
                        length = int(line[15:])
                await reader.readexactly(length)
                writer.write(next(reply for marker, reply in replies.items() if marker in target))
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def measure(stream_call) -> float:
    """CPU µs per chunk of STREAMS streams at once, each chunk handed to a counting callback."""
    counter = [0]

    def on_chunk(chunk):
        counter[0] += 1
    before = cpu()
    await asyncio.gather(*(stream_call(on_chunk) for _ in range(STREAMS)))
    return (cpu() - before) / counter[0] * 1e6


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = f"http://127.0.0.1:{int(server.stdout.readline())}"
        os.environ["TRAVIK_FAL_DIRECT_URL"] = url + "/d"
        import travik
        messages = [travik.ChatMessage.user("hello")]
        fal = travik.FalProvider(options=travik.FalOptions(api_key="fal-bench", base_url=url + "/q",
                                                           endpoint=travik.FalLlmEndpointKind.AnyLlm))
        gemini = travik.CompletionModel.gemini(options=travik.ProviderOptions(api_key="g-bench",
                                                                              base_url=url + "/v1beta"))
        calls = {"fal prompt": lambda on_chunk: fal.stream(messages, on_chunk),
                 "gemini whole": lambda on_chunk: gemini.stream(messages, on_chunk)}
        figures = {label: [] for label in calls}
        for call in calls.values():
            asyncio.run(measure(call))  # opens the connections the measured runs reuse
        for _ in range(runs):
            for label, call in calls.items():
                figures[label].append(asyncio.run(measure(call)))
        print(f"{STREAMS} streams x {CHUNKS} chunks, us CPU per chunk delivered to Python ({runs} runs)")
        for label, spent in figures.items():
            print(f"  {label:13} " + "  ".join(f"{x:6.2f}" for x in spent) + f"   best {min(spent):6.2f}")
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        asyncio.run(serve())
    else:
        main()
