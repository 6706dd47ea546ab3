"""Chat with a quantised llama model through the tensor-library engine: the engine fetches tokenizer.json and a GGUF
file from the model hub into the hub's cache, then tokenises, formats and samples on its own, with llama.cpp's model
code for the forward passes. The answer is streamed piece by piece.

With a hub repository id as the argument (for example one holding "unsloth.Q4_K_M.gguf" and tokenizer.json) it runs
that model from the hub named by HF_ENDPOINT. Without one it stays offline: it writes a tiny model whose weights
always say "a" (needs the `gguf` package, which `make deps` installs) and serves it from a hub on 127.0.0.1.

    PYTHONPATH=build/dev/python .venv/bin/python examples/local_tensor_chat.py [org/repo] ["your question"]
"""
import asyncio
import base64
import hashlib
import os
import sys
import tempfile
from pathlib import Path

from travik import CandleLlmOptions, CandleLlmProvider, ChatMessage, CompletionOptions


async def chat(repo: str, question: str, max_tokens: int) -> None:
    provider = CandleLlmProvider(options=CandleLlmOptions(model_id=repo, context_length=2048))
    pieces = []
    finish = []

    def on_chunk(chunk):
        if chunk["delta"]:
            pieces.append(chunk["delta"])
            print(chunk["delta"], end="", flush=True)
        if chunk["finish_reason"]:
            finish.append(chunk["finish_reason"])

    messages = [ChatMessage.system("You are a helpful assistant."), ChatMessage.user(question)]
    await provider.stream(messages, on_chunk, CompletionOptions(max_tokens=max_tokens))
    print()
    print(f"answer: {''.join(pieces)} ({finish[0]})")


def offline(question: str) -> None:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
    import tiny_byte_llama
    from mock_http import MockHttpServer

    with tempfile.TemporaryDirectory() as directory, MockHttpServer() as hub:
        model = tiny_byte_llama.write_gguf(Path(directory) / "tiny-always-a.gguf", "always:a")
        files = {"tokenizer.json": tiny_byte_llama.tokenizer_json().encode(),
                 "unsloth.Q4_K_M.gguf": Path(model).read_bytes()}
        for name, content in files.items():
            hub.add_route(f"/tiny/always-a/resolve/main/{name}", method="GET", ranges=True,
                          body_b64=base64.b64encode(content).decode(),
                          headers=[["x-repo-commit", "0" * 40], ["etag", f'"{hashlib.sha256(content).hexdigest()}"']])
        # The hub's cache goes to the temporary folder, not to the user's own.
        os.environ.update(HF_ENDPOINT=hub.url, HOME=directory)
        asyncio.run(chat("tiny/always-a", question, 8))


def main() -> None:
    question = sys.argv[2] if len(sys.argv) > 2 else "Say hello in one short sentence."
    if len(sys.argv) > 1:
        asyncio.run(chat(sys.argv[1], question, 256))
    else:
        offline(question)


if __name__ == "__main__":
    main()
