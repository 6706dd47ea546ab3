"""A chat with a CompletionModel, offline: the repository's mock OpenAI server on 127.0.0.1 stands in for the
service, answering in the real wire format over real HTTP.

    PYTHONPATH=build/dev/python .venv/bin/python examples/chat_offline.py
"""
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from mock_http import MockHttpServer  # noqa: E402

from travik import BlockingCompletionModel, ChatMessage, CompletionModel, CompletionOptions, ProviderOptions  # noqa: E402

CHAT = "/v1/chat/completions"


async def chat(model: CompletionModel, server: MockHttpServer) -> None:
    messages = [ChatMessage.system("You are terse."), ChatMessage.user("Name three prime numbers.")]

    server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "2, 3 and 5."}, times=1)
    response = await model.complete(messages, CompletionOptions(temperature=0.2, max_tokens=50))
    print("complete:", response.content, f"({response.usage.total_tokens} tokens, model {response.model})")

    # Streaming, as an async iterator: each chunk is a dict.
    server.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["7, ", "11 ", "and 13."]}, times=1)
    print("stream:  ", end="")
    async for chunk in model.stream(messages + [ChatMessage.user("Three more?")]):
        print(chunk.get("delta", ""), end="", flush=True)
    print()

    # Streaming into a callback, called for each chunk in order before the next one is read; what it returns is
    # dropped (the coroutine of an async def callback is never awaited), so it is a plain function.
    server.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": ["17", " and 19."]}, times=1)
    pieces = []

    def on_chunk(chunk: dict) -> None:
        pieces.append(chunk.get("delta", ""))

    await model.stream(messages, on_chunk)
    print("callback:", "".join(pieces))


def main() -> None:
    with MockHttpServer() as server:
        model = CompletionModel.openai(options=ProviderOptions(api_key="sk-offline", base_url=server.url + "/v1"))
        asyncio.run(chat(model, server))

        # Code without an event loop waits for the answer instead.
        server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": "23."}, times=1)
        print("blocking:", BlockingCompletionModel(model).complete([ChatMessage.user("One more prime?")]).content)


if __name__ == "__main__":
    main()
