"""A completion against OpenAI. The key comes from OPENAI_API_KEY; without one, the repository's mock server answers
instead (see offline.py).

    PYTHONPATH=build/dev/python .venv/bin/python examples/openai_completion.py
"""
import asyncio

import offline
from travik import ChatMessage, CompletionModel, CompletionOptions, ProviderOptions


async def main() -> None:
    base_url = offline.openai_url("Paris.")  # None: OpenAI itself

    model = CompletionModel.openai(options=ProviderOptions(model="gpt-4o-mini", base_url=base_url))
    messages = [ChatMessage.system("Answer in one word."), ChatMessage.user("What is the capital of France?")]
    response = await model.complete(messages, CompletionOptions(temperature=0.2, max_tokens=20))
    print("answer:", response.content)
    print("tokens:", response.usage.total_tokens)


if __name__ == "__main__":
    asyncio.run(main())
