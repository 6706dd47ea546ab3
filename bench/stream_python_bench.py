"""CPU per chunk delivered to Python from 1,000 concurrent streams of 256 chunks, iterator and callback modes, from
the model itself and through a usage-recording decorator, against the instant local server in child processes (so
the CPU counted is the client's). Three runs per mode, printed side by side; asserts nothing. `model_bench.py`
prints one run of the plain model's figures among its others.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/stream_python_bench.py [RUNS]
"""
import asyncio
import pathlib
import sys

from travik import CompletionModel, ProviderOptions, UsageEmitter, UsageRecordingCompletionModel

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from instant_openai import InstantOpenAiServer  # noqa: E402
from model_bench import STREAM_CHUNKS, streams  # noqa: E402


class DiscardingEmitter(UsageEmitter):
    def emit(self, event):
        pass


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with InstantOpenAiServer(STREAM_CHUNKS, processes=3) as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-bench", base_url=server.url + "/v1"))
        recorded = UsageRecordingCompletionModel(model, DiscardingEmitter(), "bench").as_model()
        asyncio.run(streams(model, 1000, "callback"))  # opens the connections the measured runs reuse
        figures = {(label, mode): [] for label in ("model", "recorded") for mode in ("iterator", "callback")}
        for _ in range(runs):
            for (label, mode), spent in figures.items():
                _, per_chunk, chunks = asyncio.run(streams(model if label == "model" else recorded, 1000, mode))
                spent.append(per_chunk)
        print(f"1000 streams x {STREAM_CHUNKS} chunks, us CPU per chunk delivered to Python ({runs} runs)")
        for (label, mode), spent in figures.items():
            print(f"  {label:8} {mode:8} " + "  ".join(f"{x:5.2f}" for x in spent) + f"   best {min(spent):5.2f}")


if __name__ == "__main__":
    main()
