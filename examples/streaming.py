"""A streamed completion: the answer arrives piece by piece. OPENAI_API_KEY selects OpenAI; without it, the
repository's mock server answers instead (see offline.py).

    PYTHONPATH=build/dev/python .venv/bin/python examples/streaming.py
"""
import asyncio

import offline
from travik import ChatMessage, CompletionModel, ProviderOptions


async def main() -> None:
    base_url = offline.openai_url(["Once ", "upon ", "a ", "time, ", "a ", "tide ", "turned."])

    model = CompletionModel.openai(options=ProviderOptions(model="gpt-4o-mini", base_url=base_url))
    pieces = []
    async for chunk in model.stream([ChatMessage.user("Tell a story in one short sentence.")]):
        piece = chunk.get("delta") or ""
        pieces.append(piece)
        print(piece, end="", flush=True)
    print()
    print("story:", "".join(pieces))


if __name__ == "__main__":
    asyncio.run(main())
