"""A completion against a local OpenAI-compatible server: Ollama, LM Studio, llama.cpp's server or vLLM. Set
LOCAL_LLM_URL (for example http://localhost:11434/v1) and LOCAL_LLM_MODEL to use yours; without them, the
repository's mock server answers instead (see offline.py).

These servers speak the compatible dialect, which `ollama`, `lm_studio` and `openai_compat` build.
`CompletionModel.openai(base_url=...)` speaks OpenAI's own dialect instead: it sends `max_completion_tokens`,
which such servers ignore.

    PYTHONPATH=build/dev/python .venv/bin/python examples/local_server.py
"""
import asyncio
import os
from urllib.parse import urlsplit

import offline
from travik import ChatMessage, CompletionModel, CompletionOptions, OpenAiCompatConfig


async def main() -> None:
    url = offline.local_url("Hello from Ollama.", "Hello from LM Studio.", "Hello from llama.cpp.")
    name = os.environ.get("LOCAL_LLM_MODEL", "llama3.2")
    host, port = urlsplit(url).hostname, urlsplit(url).port

    models = {
        # Ollama listens on port 11434, LM Studio on 1234; both serve /v1 on that port.
        "ollama": CompletionModel.ollama(host, port, name),
        "lm_studio": CompletionModel.lm_studio(host, port, name),
        # Any other compatible server (llama.cpp's server on 8080, vLLM on 8000, ...): its base URL, and a key
        # when it asks for one.
        "openai_compat": CompletionModel.openai_compat("llama.cpp", OpenAiCompatConfig(
            provider_name="llama.cpp", base_url=url, api_key=os.environ.get("LOCAL_LLM_KEY", ""),
            default_model=name)),
    }
    for factory, model in models.items():
        response = await model.complete([ChatMessage.user("Say hello.")], CompletionOptions(max_tokens=30))
        print(f"{factory}: {response.content}")


if __name__ == "__main__":
    asyncio.run(main())
