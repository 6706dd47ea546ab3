"""dict(response) of a large CompletionResponse (the dict-style access every older caller uses) side by side with
building the same dict in Python from plain Python objects, and with json.loads of the response's JSON text.

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/completion_bench.py
"""

import json
import time

import _travik_testing as native
import travik  # noqa: F401  (registers the classes the hooks build)


def large_response(tool_calls=300, citations=200, artifacts=100):
    return {
        "content": "The answer, with sources. " * 400,
        "tool_calls": [{"id": f"call_{i}", "name": "get_weather",
                        "arguments": {"city": f"city {i}", "unit": "celsius", "days": [1, 2, 3]}}
                       for i in range(tool_calls)],
        "reasoning": {"text": "Let me think step by step. " * 200, "redacted": False, "effort": "high"},
        "citations": [{"url": f"https://example.com/{i}", "title": f"Source {i}", "start": i * 10, "end": i * 10 + 9,
                       "metadata": {"rank": i, "score": i * 0.5}} for i in range(citations)],
        "artifacts": [{"kind": "code_block", "language": "python", "content": f"print({i})\n" * 10, "filename": None}
                      for i in range(artifacts)],
        "usage": {"prompt_tokens": 12000, "completion_tokens": 3000, "total_tokens": 15000},
        "model": "gpt-4o",
        "finish_reason": "tool_calls",
        "cost": 0.0123,
        "metadata": {"id": "resp_1", "system_fingerprint": "fp_1", "headers": {f"h{i}": str(i) for i in range(50)}},
    }


class PyResponse:
    """The same response held as Python objects, with the dict-style rules written in Python."""

    def __init__(self, fields):
        self.fields = json.loads(json.dumps(fields))

    def to_dict(self):
        f = self.fields
        usage = f.get("usage")
        reasoning = f.get("reasoning")
        return {
            "content": f.get("content"),
            "model": f["model"],
            "finish_reason": f.get("finish_reason"),
            "tool_calls": [{"arguments": dict(sorted(c["arguments"].items())), "id": c["id"], "name": c["name"]}
                           for c in f.get("tool_calls", [])],
            "usage": None if usage is None else {"completion_tokens": usage["completion_tokens"],
                                                 "prompt_tokens": usage["prompt_tokens"],
                                                 "total_tokens": usage["total_tokens"]},
            "cost": f.get("cost"),
            "timing": None,
            "images": [], "audio": [], "videos": [],
            "metadata": json.loads(json.dumps(f.get("metadata"), sort_keys=True)),
            "reasoning": None if reasoning is None else {k: v for k, v in sorted(reasoning.items()) if v is not None},
            "citations": [{k: v for k, v in sorted(c.items()) if v is not None or k == "metadata"}
                          for c in f.get("citations", [])],
            "artifacts": [dict(sorted(a.items())) for a in f.get("artifacts", [])],
        }


def best_of(function, repeats=15):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    fields = large_response()
    text = json.dumps(fields)
    response = native.make_response(text)
    python_response = PyResponse(fields)
    ours = dict(response)
    theirs = python_response.to_dict()
    assert {k: v for k, v in ours.items() if k != "timing"} == {k: v for k, v in theirs.items() if k != "timing"}

    native_time = best_of(lambda: dict(response))
    python_time = best_of(python_response.to_dict)
    loads_time = best_of(lambda: json.loads(text))
    attribute_time = best_of(lambda: (response.tool_calls, response.citations, response.artifacts))
    print(f"large response: {len(text) / 1e3:.0f} KB of JSON, {len(fields['tool_calls'])} tool calls, "
          f"{len(fields['citations'])} citations, {len(fields['artifacts'])} artifacts")
    print(f"dict(response)                 {native_time * 1e3:8.3f} ms")
    print(f"same dict built in Python      {python_time * 1e3:8.3f} ms   ratio native/python {native_time / python_time:5.2f}")
    print(f"json.loads of its JSON text    {loads_time * 1e3:8.3f} ms   ratio native/loads  {native_time / loads_time:5.2f}")
    print(f"typed lists (attributes)       {attribute_time * 1e3:8.3f} ms   ratio to dict()     "
          f"{attribute_time / native_time:5.2f}")


if __name__ == "__main__":
    main()
