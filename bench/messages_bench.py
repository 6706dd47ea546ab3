"""Building 10,000 ChatMessage objects and reading them back, as ratios against the same work on plain dicts.

The dict form of a message is what user code sees through the library's bridges (written straight from the
record); here it is measured through the test hook that reads a message's JSON text and writes it as Python
objects, against json.loads of the same text.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/messages_bench.py
"""

import json
import time

import travik
from travik import ChatMessage, ContentPart

try:
    import _travik_testing as hooks
except ImportError:  # a build without the test extension
    hooks = None

N = 10_000


def best_of(function, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def build_text_messages():
    return [ChatMessage(role="user", content=f"message {i}") for i in range(N)]


def build_text_dicts():
    return [{"role": "user", "content": f"message {i}"} for i in range(N)]


def build_multimodal_messages():
    return [ChatMessage.user_image_url(text=f"look {i}", url="https://x/a.png", media_type="image/png") for i in range(N)]


def build_multimodal_dicts():
    return [
        {"role": "user", "content": [{"type": "text", "text": f"look {i}"},
                                     {"type": "image", "source": {"type": "url", "url": "https://x/a.png"},
                                      "media_type": "image/png"}]}
        for i in range(N)
    ]


def build_part_messages():
    return [ChatMessage.user_parts(parts=[ContentPart.text(text=f"p {i}"), ContentPart.image_url(url="u")])
            for i in range(N)]


def report(name, ours, baseline):
    print(f"{name:<44} {ours * 1e3:9.2f} ms  vs dicts {baseline * 1e3:8.2f} ms  ratio {ours / baseline:6.2f}x")


def main():
    print(f"travik {travik.__version__}: {N} messages, best of 5")
    report("ChatMessage(role, content)", best_of(build_text_messages), best_of(build_text_dicts))
    report("ChatMessage.user_image_url(...)", best_of(build_multimodal_messages), best_of(build_multimodal_dicts))
    report("ChatMessage.user_parts([text, image])", best_of(build_part_messages), best_of(build_multimodal_dicts))

    messages = build_text_messages()
    dicts = build_text_dicts()
    report("read role + content of each",
           best_of(lambda: [(m.role, m.content) for m in messages]),
           best_of(lambda: [(d["role"], d["content"]) for d in dicts]))

    if hooks is not None:
        texts = [json.dumps(d, separators=(",", ":")) for d in build_multimodal_dicts()]
        report("message JSON -> dict form (native record)",
               best_of(lambda: [hooks.message_record_to_py("message", t) for t in texts]),
               best_of(lambda: [json.loads(t) for t in texts]))


if __name__ == "__main__":
    main()
