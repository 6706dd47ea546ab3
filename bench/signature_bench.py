"""Per-call cost of module functions, static methods and instance methods, in nanoseconds per call.

Module functions, static methods and `Class.method(instance)` calls are interpreter builtins that forward
to the nanobind function (one extra vectorcall hop); `instance.method()` goes through the class's binder,
which forwards without a builtin in between. Compare these numbers between builds to see what the hop costs.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/signature_bench.py
"""

import timeit

import travik
from travik import ChatMessage, ChatWindow, EstimateCounter, TokenUsage

N = 200_000

window = ChatWindow(4096)
counter = EstimateCounter()
usage = TokenUsage(prompt_tokens=1, completion_tokens=2)

CASES = [
    "travik.lookup_pricing('gpt-4o')",
    "travik.env_var_for_provider('openai')",
    "travik.registered_step_ids()",
    "travik.format_provider_http_tail('body', request_id='r')",
    "ChatMessage.user('hi')",
    "TokenUsage.zero()",
    "window.token_count()",
    "counter.count_tokens('hello world')",
    "usage.add(usage)",
    "ChatWindow.token_count(window)",
    "pass",
]


def main():
    for statement in CASES:
        timer = timeit.Timer(statement, globals=globals())
        best = min(timer.repeat(number=N, repeat=9))
        print(f"{statement:<58} {best / N * 1e9:7.1f} ns/call")


if __name__ == "__main__":
    main()
