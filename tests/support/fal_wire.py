"""fal's wire formats for mock_http.py: the job queue, the outputs of each media application, the LLM routes.

The queue is stateful. A route {"prefix": "/q", "fal_queue": "name", ...} (built by ``queue(...)``) answers every
request under its prefix from an in-memory queue shared by the routes of one name:

  POST {prefix}/{app id}                          submit: a new request id, the body kept as the job's input
  GET  {prefix}/{app id}/requests/{id}/status     the job's next scripted status answer
  GET  {prefix}/{app id}/requests/{id}            the job's output (its result)
  PUT  {prefix}/{app id}/requests/{id}/cancel     the scripted cancel answer

Scripting (keyword arguments of ``queue``):
  states       the status texts a job's status queries walk through, the last repeated ("IN_QUEUE", "IN_PROGRESS",
               "COMPLETED" by default); each may be a dict that is sent as the whole status answer
  output       the result body (a JSON value) of every job; ``outputs`` maps an app id to its own output;
               {"fal_build": builder name, "args": {...}} stands for that output builder's value
  error        an error text carried by the "COMPLETED" answer
  inference_time  seconds, sent as {"metrics": {"inference_time": ...}} with "COMPLETED"
  urls         "same" (default): the submit answer's status/response URLs point at this server; "none": left
               out; any other text: that origin stands in for this server's (a foreign host)
  cancel       [status, body] of the cancel answer ([202, {"status": "CANCELLATION_REQUESTED"}] by default)
  submit_status, submit_body  a submit answer other than the job's (an error)
The request ids are "req-1", "req-2", ... per queue; ``request_id`` fixes the next id instead (any text).

Every request is also in the mock's request log (method, target, header lines in order, raw body), so a test
reads what was sent with ``MockHttpServer.requests()``; ``jobs(state, name)`` gives the queue's jobs.

Output builders (``image_output``, ``upscale_output``, ``video_output``, ``audio_output``, ``threed_output``,
``transcription_output``, ``embeddings_output``, ``prompt_output``) give the JSON values the media applications
answer with. ``prompt_stream`` gives the server-sent events of a prompt application's "/stream" route, cut at
chosen bytes (openai_wire.sse's ``cuts``/``every``/``line_end``); the OpenAI-compatible routes use openai_wire.
"""
from __future__ import annotations

import itertools
import json
import threading
import urllib.parse

from openai_wire import json_reply, sse

_lock = threading.Lock()


class _Queue:
    def __init__(self) -> None:
        self.jobs: dict[str, dict] = {}
        self.counter = itertools.count(1)


def _queue_of(state, name: str) -> _Queue:
    queues = state.__dict__.setdefault("fal_queues", {})
    return queues.setdefault(name, _Queue())


def jobs(state, name: str) -> dict:
    with _lock:
        return dict(_queue_of(state, name).jobs)


def queue(name: str = "fal", *, prefix: str = "", states=("IN_QUEUE", "IN_PROGRESS", "COMPLETED"), output=None,
          outputs=None, error: str | None = None, inference_time: float | None = None, urls: str = "same",
          cancel=None, submit_status: int | None = None, submit_body=None, request_id: str | None = None,
          **route) -> dict:
    """The stateful queue route; see the module text."""
    return {**route, "prefix": prefix, "fal_queue": name, "states": list(states),
            "output": _built(output) if output is not None else image_output(),
            "outputs": {app: _built(value) for app, value in (outputs or {}).items()}, "error": error,
            "inference_time": inference_time, "urls": urls,
            "cancel": list(cancel) if cancel is not None else [202, {"status": "CANCELLATION_REQUESTED"}],
            "submit_status": submit_status, "submit_body": submit_body, "request_id": request_id}


def _built(value):
    """{"fal_build": "image_output", "args": {...}} is that builder's output (the C++ tests name outputs so)."""
    if isinstance(value, dict) and "fal_build" in value and set(value) <= {"fal_build", "args"}:
        return globals()[value["fal_build"]](**value.get("args", {}))
    return value


def _answer(status: int, obj) -> dict:
    body = obj if isinstance(obj, str) else json.dumps(obj)
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": body}


def _status_answer(route: dict, job: dict) -> dict:
    scripted = route["states"]
    step = scripted[min(job["polls"], len(scripted) - 1)]
    job["polls"] += 1
    if isinstance(step, dict):
        return step
    answer = {"status": step}
    if step == "IN_QUEUE":
        answer["queue_position"] = 0
    if step == "COMPLETED":
        if route.get("error") is not None:
            answer["error"] = route["error"]
        if route.get("inference_time") is not None:
            answer["metrics"] = {"inference_time": route["inference_time"]}
        answer["response_url"] = job["response_url"]
    return answer


def respond(state, route: dict, method: str, path: str, host: str, body: bytes) -> dict:
    prefix = route.get("prefix", "")
    rest = path[len(prefix):].lstrip("/")
    segments = rest.split("/")
    with _lock:
        q = _queue_of(state, route["fal_queue"])
        if method == "POST":
            if route.get("submit_status"):
                return _answer(route["submit_status"], route.get("submit_body") or {"detail": "refused"})
            app = urllib.parse.unquote(rest)
            request_id = route.get("request_id") or f"req-{next(q.counter)}"
            route["request_id"] = None
            origin = f"http://{host}" if route.get("urls") in ("same", "none") else route["urls"]
            base = f"{origin}{prefix}/{rest}/requests/{urllib.parse.quote(request_id, safe='')}"
            job = {"app": app, "input": json.loads(body or b"null"), "polls": 0, "response_url": base,
                   "cancelled": False}
            q.jobs[request_id] = job
            answer = {"request_id": request_id}
            if route.get("urls") != "none":
                answer.update({"response_url": base, "status_url": base + "/status", "cancel_url": base + "/cancel"})
            return _answer(200, answer)
        if len(segments) >= 3 and segments[-1] in ("status", "cancel") and segments[-3] == "requests":
            app, request_id, action = "/".join(segments[:-3]), segments[-2], segments[-1]
        elif len(segments) >= 2 and segments[-2] == "requests":
            app, request_id, action = "/".join(segments[:-2]), segments[-1], "result"
        else:
            return _answer(404, {"detail": "Not Found"})
        job = q.jobs.get(urllib.parse.unquote(request_id))
        if job is None:
            return _answer(404, {"detail": f"Request {urllib.parse.unquote(request_id)} not found"})
        if action == "status" and method == "GET":
            return _answer(200, _status_answer(route, job))
        if action == "cancel" and method == "PUT":
            job["cancelled"] = True
            status, answer = route["cancel"]
            return _answer(status, answer)
        if action == "result" and method == "GET":
            output = route.get("outputs", {}).get(job["app"], route.get("output"))
            return _answer(200, output)
        return _answer(405, {"detail": "Method Not Allowed"})


# --- outputs of the media applications -----------------------------------------------------------------

def image_output(count: int = 1, *, url: str = "https://v3.fal.media/files/rabbit/image-{}.jpeg",
                 width: int = 1024, height: int = 768, content_type: str | None = "image/jpeg") -> dict:
    images = []
    for index in range(count):
        image = {"url": url.format(index), "width": width, "height": height}
        if content_type is not None:
            image["content_type"] = content_type
        images.append(image)
    return {"images": images, "timings": {"inference": 0.31}, "seed": 4242, "has_nsfw_concepts": [False] * count,
            "prompt": "a red fox"}


def upscale_output(*, url: str | None = "https://v3.fal.media/files/koala/upscaled.png", width: int = 2048,
                   height: int = 1536, content_type: str | None = None) -> dict:
    image = {"width": width, "height": height}
    if url is not None:
        image["url"] = url
    if content_type is not None:
        image["content_type"] = content_type
    return {"image": image}


def video_output(*, url: str = "https://v3.fal.media/files/zebra/video.mp4", content_type: str | None = "video/mp4",
                 file_size: int | None = 1048576) -> dict:
    video = {"url": url}
    if content_type is not None:
        video["content_type"] = content_type
    if file_size is not None:
        video["file_size"] = file_size
    return {"video": video}


def audio_output(*, key: str = "audio", url: str = "https://v3.fal.media/files/lion/speech.wav",
                 content_type: str | None = "audio/wav", as_string: bool = False) -> dict:
    if as_string:
        return {key: url}
    clip = {"url": url}
    if content_type is not None:
        clip["content_type"] = content_type
    return {key: clip}


def threed_output(*, key: str = "model_mesh", url: str = "https://v3.fal.media/files/panda/model.glb",
                  file_size: int | None = 52000) -> dict:
    mesh = {"url": url}
    if file_size is not None:
        mesh["file_size"] = file_size
    return {key: mesh, "timings": {"inference": 2.0}}


def transcription_output(*, text: str = "Hello there. General Kenobi.", chunks=None, languages=("en",)) -> dict:
    if chunks is None:
        chunks = [{"text": "Hello there.", "timestamp": [0.0, 1.5]},
                  {"text": "General Kenobi.", "timestamp": [1.5, 4.0], "speaker": "SPEAKER_01"}]
    return {"text": text, "chunks": list(chunks), "inferred_languages": list(languages), "diarization_segments": []}


def embeddings_output(vectors=((0.25, -0.5, 0.125),), *, prompt_tokens: int = 6,
                      model: str = "openai/text-embedding-3-small") -> dict:
    return {"object": "list", "model": model,
            "data": [{"object": "embedding", "index": i, "embedding": list(v)} for i, v in enumerate(vectors)],
            "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}}


def prompt_output(output: str = "Paris is the capital of France.", *, error: str | None = None) -> dict:
    answer = {"output": output, "partial": False, "reasoning": None}
    if error is not None:
        answer["error"] = error
    return answer


# --- the LLM routes ---------------------------------------------------------------------------------------

def prompt_stream(outputs=("Par", "Paris is", "Paris is the capital."), *, final: bool = True,
                  error: str | None = None, **sse_options) -> dict:
    """A prompt application's event stream: each text of `outputs` is the cumulative output of one partial
    event; `final` repeats the last one with "partial": false; `error` ends with an error event."""
    events = [{"data": {"output": text, "partial": True}} for text in outputs]
    if final:
        events.append({"data": {"output": outputs[-1] if outputs else "", "partial": False}})
    if error is not None:
        events.append({"data": {"error": error}})
    return sse(events, **sse_options)


def responses_answer(texts=("Hello",), *, reasoning=(), usage=None) -> dict:
    """A Responses route answer: one "message" item per text, a "reasoning" item when given."""
    output = []
    if reasoning:
        output.append({"type": "reasoning", "content": [{"type": "reasoning_text", "text": t} for t in reasoning]})
    for text in texts:
        output.append({"type": "message", "role": "assistant",
                       "content": [{"type": "output_text", "text": text, "annotations": []}]})
    return json_reply({"id": "resp_1", "object": "response", "output": output,
                       "usage": usage or {"input_tokens": 9, "output_tokens": 3, "total_tokens": 12}})
