"""The llama-cpp-python side of the llama.cpp benchmark, run with the bench-only environment's interpreter (never
travik's). Loads MODEL once, then answers one JSON line per request on stdin:

    {"text": "...", "max_tokens": 128, "stream": true}
      -> {"first": seconds, "total": seconds, "completion": n or null}

Usage: python llamacpp_peer.py MODEL CONTEXT THREADS
"""
import json
import sys
import time

from llama_cpp import Llama

SAMPLING = dict(temperature=0.8, top_p=0.95, min_p=0.05, top_k=0, repeat_penalty=1.0, seed=1234)


def main():
    model, context, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    llm = Llama(model_path=model, n_ctx=context, n_batch=context, n_ubatch=512, n_threads=threads,
                n_threads_batch=threads, seed=1234, verbose=False)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        llm.reset()  # no reuse of the previous prompt's cache: every side evaluates the whole prompt
        messages = [{"role": "user", "content": request["text"]}]
        started = time.perf_counter()
        first = None
        completion = None
        if request.get("stream", True):
            for chunk in llm.create_chat_completion(messages, max_tokens=request["max_tokens"], stream=True,
                                                    **SAMPLING):
                if first is None and "content" in chunk["choices"][0]["delta"]:
                    first = time.perf_counter() - started
        else:
            response = llm.create_chat_completion(messages, max_tokens=request["max_tokens"], **SAMPLING)
            completion = response["usage"]["completion_tokens"]
        total = time.perf_counter() - started
        print(json.dumps({"first": first if first is not None else total, "total": total,
                          "completion": completion}), flush=True)


if __name__ == "__main__":
    main()
