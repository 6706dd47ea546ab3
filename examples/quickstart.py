"""A first look at travik without network access (`make demo` runs it).

    PYTHONPATH=build/dev/python .venv/bin/python examples/quickstart.py
"""
import os
import pathlib

# Token counting reads the published BPE rank files; this repository ships them.
os.environ.setdefault("TRAVIK_TIKTOKEN_DIR", str(pathlib.Path(__file__).resolve().parent.parent / "data" / "tiktoken"))

import travik  # noqa: E402

print(f"travik {travik.__version__}: {len(travik.__all__)} names exported")

# A conversation, and what it costs in tokens.
messages = [
    travik.ChatMessage.system("You are terse."),
    travik.ChatMessage.user("Name three prime numbers."),
]
print(messages[1])
counter = travik.TiktokenCounter(model="gpt-4o")
print("prompt tokens for gpt-4o:", counter.count_message_tokens(messages),
      "of a", travik.get_context_window("gpt-4o"), "token window")

# Keep a conversation inside a token budget.
window = travik.ChatWindow(60)
for text in ["first question " * 5, "second question " * 5, "third question " * 5]:
    window.add(travik.ChatMessage.user(text))
print(window)

# Code blocks and SVG in model output become artifacts.
reply = "Here you go:\n```python\nprint('hi')\n```\n"
for artifact in travik.extract_inline_artifacts(reply):
    print("artifact:", artifact)

# Provider API-key variables, in the order keys are looked up.
for provider, variable in travik.PROVIDER_ENV_VARS[:3]:
    print(f"  {provider:10} <- ${variable}")

# Library errors arrive as classes of one exception tree.
print("TimeoutError is travik's own:", travik.TimeoutError.__name__, "->", travik.TimeoutError.__mro__[1].__name__)
print(travik.format_provider_http_tail('{"error": "overloaded"}', request_id="req_42"))

# Prices come from a process-wide registry that a catalogue can refresh (`await travik.refresh_pricing(url)`).
print("gpt-4o price:", travik.lookup_pricing("openai/gpt-4o-2024-08-06"))
travik.register_pricing("my-model", travik.ModelPricing(input_per_million=1.0, output_per_million=2.0))
print("my-model price:", travik.lookup_pricing("vendor/My-Model"))
