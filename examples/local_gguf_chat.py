"""Chat with a GGUF model on this machine through llama.cpp: no service, no key. The answer is streamed piece by
piece. With a path (or an "org/repo/file.gguf" hub reference) as the argument it runs that model; without one it
writes a tiny test model (needs the `gguf` package, which `make deps` installs) whose weights always say "a".

    PYTHONPATH=build/dev/python .venv/bin/python examples/local_gguf_chat.py [model.gguf] ["your question"]
"""
import asyncio
import sys
import tempfile
from pathlib import Path

from travik import ChatMessage, CompletionOptions, LlamaCppOptions, LlamaCppProvider


def tiny_model(directory: str) -> str:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
    from gguf_fixtures import write_tiny_llama

    return str(write_tiny_llama(Path(directory) / "tiny-always-a.gguf", always="a"))


async def chat(model_path: str, question: str) -> None:
    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=model_path, context_length=2048))
    await provider.load()
    pieces = []
    finish = []

    def on_chunk(chunk):
        if chunk["delta"]:
            pieces.append(chunk["delta"])
            print(chunk["delta"], end="", flush=True)
        if chunk["finish_reason"]:
            finish.append(chunk["finish_reason"])

    messages = [ChatMessage.system("You are a helpful assistant."), ChatMessage.user(question)]
    await provider.stream(messages, on_chunk, CompletionOptions(max_tokens=8 if len(sys.argv) < 2 else 256))
    print()
    print(f"answer: {''.join(pieces)} ({finish[0]})")
    await provider.unload()


def main() -> None:
    question = sys.argv[2] if len(sys.argv) > 2 else "Say hello in one short sentence."
    if len(sys.argv) > 1:
        asyncio.run(chat(sys.argv[1], question))
        return
    with tempfile.TemporaryDirectory() as directory:
        asyncio.run(chat(tiny_model(directory), question))


if __name__ == "__main__":
    main()
