"""Replies in the Gemini generateContent wire format, as routes for mock_http.py.

Every builder returns a route dict (status, headers, body or chunks) without its path; keyword arguments a
builder does not name (times, method, delay, hang...) go into the route unchanged, and ``headers`` are merged
over the builder's own by name (a ``None`` value drops that header). Paths are the service's:

    mock_http.add_route(generate_path("gemini-2.5-flash"), **generate_content(text="Hi"))
    mock_http.add_route(stream_path("gemini-2.5-flash"), **stream([candidate_event("Hel"), ...], cuts=["é"]))
    mock_http.add_route(generate_path("gemini-2.5-flash"), **error(429, retry_after="2", times=1))

The streaming endpoint is ``…:streamGenerateContent?alt=sse``; the mock matches the path without the query,
and records the query ("alt=sse") with the request.

The GoogleTest side (tests/cpp/support/gemini_wire.h) asks the mock server to call these same functions, with
the route {"path": ..., "build": "gemini_wire.<function>", "args": {keyword arguments}}, so both languages
script byte-identical replies.
"""
from __future__ import annotations

import base64
import json

from openai_wire import _merge_headers, segments, sse_bytes

MODEL_VERSION = "gemini-2.5-flash"
RESPONSE_ID = "mOZhaN6cLrGpz7IPt9KqgQg"
API_ROOT = "/v1beta"


def generate_path(model: str = MODEL_VERSION, root: str = API_ROOT) -> str:
    """The path of a generateContent call; the model is written as the client encodes it."""
    return f"{root}/models/{model}:generateContent"


def stream_path(model: str = MODEL_VERSION, root: str = API_ROOT) -> str:
    return f"{root}/models/{model}:streamGenerateContent"


def _headers(content_type: str) -> list:
    return [["Content-Type", content_type], ["Vary", "Origin"], ["Vary", "X-Origin"], ["Vary", "Referer"],
            ["Server", "scaffolding on HTTPServer2"], ["X-XSS-Protection", "0"], ["X-Frame-Options", "SAMEORIGIN"],
            ["X-Content-Type-Options", "nosniff"], ["Server-Timing", "gfet4t7; dur=812"]]


def _route(status: int, content_type: str, headers, **fields) -> dict:
    return {**fields, "status": status, "headers": _merge_headers(_headers(content_type), headers)}


def json_reply(obj, *, status: int = 200, headers=None, **route) -> dict:
    """Any JSON value, pretty-printed the way the API sends it."""
    return _route(status, "application/json; charset=UTF-8", headers,
                  body=json.dumps(obj, indent=2, ensure_ascii=False) + "\n", **route)


# --- records --------------------------------------------------------------------------------------------

def text_part(text: str, *, thought: bool = False, signature: str | None = None) -> dict:
    part = {"text": text}
    if thought:
        part["thought"] = True
    if signature is not None:
        part["thoughtSignature"] = signature
    return part


def call_part(name: str, args=None, *, signature: str | None = None) -> dict:
    """A functionCall part; args None leaves "args" out."""
    call = {"name": name}
    if args is not None:
        call["args"] = args
    part = {"functionCall": call}
    if signature is not None:
        part["thoughtSignature"] = signature
    return part


def usage(prompt: int | None = 12, candidates: int | None = 8, *, total: int | None = None,
          thoughts: int | None = None) -> dict:
    """usageMetadata; total defaults to the sum, None leaves a count out."""
    if total is None and prompt is not None and candidates is not None:
        total = prompt + candidates + (thoughts or 0)
    out = {"promptTokenCount": prompt, "candidatesTokenCount": candidates, "totalTokenCount": total,
           "thoughtsTokenCount": thoughts}
    out = {key: value for key, value in out.items() if value is not None}
    if prompt is not None:
        out["promptTokensDetails"] = [{"modality": "TEXT", "tokenCount": prompt}]
    return out


def grounding(queries=(), chunks=()) -> dict:
    """groundingMetadata; chunks: (uri, title) pairs, None for a chunk without a web source."""
    def chunk(entry):
        if entry is None:
            return {"retrievedContext": {"uri": "gs://corpus/doc", "title": "doc"}}
        uri, title = entry
        web = {"uri": uri}
        if title is not None:
            web["title"] = title
        return {"web": web}

    return {"webSearchQueries": list(queries), "groundingChunks": [chunk(entry) for entry in chunks],
            "searchEntryPoint": {"renderedContent": "<style>.container{}</style>"}, "groundingSupports": []}


def candidate(parts=None, *, finish_reason: str | None = "STOP", grounding_metadata: dict | None = None,
              index: int = 0) -> dict:
    """One candidate; parts None leaves out "content"."""
    out: dict = {}
    if parts is not None:
        out["content"] = {"parts": list(parts), "role": "model"}
    if finish_reason is not None:
        out["finishReason"] = finish_reason
    if grounding_metadata is not None:
        out["groundingMetadata"] = grounding_metadata
    out["index"] = index
    return out


def response_object(candidates=None, *, usage_metadata=None, model_version: str | None = MODEL_VERSION,
                    response_id: str = RESPONSE_ID) -> dict:
    """A GenerateContentResponse; usage_metadata False leaves it out, None gives the default counts."""
    out: dict = {}
    if candidates is not None:
        out["candidates"] = list(candidates)
    if usage_metadata is not False:
        out["usageMetadata"] = usage_metadata if usage_metadata is not None else usage()
    if model_version is not None:
        out["modelVersion"] = model_version
    out["responseId"] = response_id
    return out


# --- routes ---------------------------------------------------------------------------------------------

def generate_content(text: str | None = "Hello! How can I help you today?", *, parts=None,
                     finish_reason: str | None = "STOP", grounding_metadata: dict | None = None, usage_metadata=None,
                     model_version: str | None = MODEL_VERSION, **route) -> dict:
    """A one-candidate answer: the given parts, else one text part."""
    if parts is None:
        parts = [] if text is None else [text_part(text)]
    return json_reply(response_object([candidate(parts, finish_reason=finish_reason,
                                                 grounding_metadata=grounding_metadata)],
                                      usage_metadata=usage_metadata, model_version=model_version), **route)


def stream_events(pieces=("Hello", "!"), *, tool_calls=None, finish_reason: str = "STOP", usage_metadata=None,
                  model_version: str = MODEL_VERSION) -> list:
    """The events of a streamed answer as the service sends them: one event per text piece, one per tool call
    ({"name", "args"}), the last carrying the finish reason; every event carries the usage so far."""
    events = []
    for piece in pieces:
        events.append({"data": response_object([candidate([text_part(piece)], finish_reason=None)],
                                               usage_metadata=usage(candidates=None), model_version=model_version)})
    for call in tool_calls or []:
        events.append({"data": response_object([candidate([call_part(call["name"], call.get("args"))],
                                                          finish_reason=None)],
                                               usage_metadata=usage(candidates=None), model_version=model_version)})
    events.append({"data": response_object([candidate([text_part("")], finish_reason=finish_reason)],
                                           usage_metadata=usage_metadata, model_version=model_version)})
    return events


def sse(events: list, *, line_end: str = "\r\n", cuts=(), every: int | None = None, abort: bool = False,
        status: int = 200, headers=None, **route) -> dict:
    """The events as one chunked body, one chunk per segment (see openai_wire.segments). The service ends its
    lines with "\\r\\n"; abort cuts the connection after the last segment."""
    pieces = segments(sse_bytes(events, line_end), cuts, every)
    return _route(status, "text/event-stream", headers, abort=abort,
                  chunks=[{"data_b64": base64.b64encode(piece).decode()} for piece in pieces], **route)


def stream(pieces=("Hello", "!"), *, tool_calls=None, finish_reason: str = "STOP", usage_metadata=None,
           model_version: str = MODEL_VERSION, **sse_options) -> dict:
    """stream_events() sent as server-sent events; sse_options as for sse()."""
    return sse(stream_events(pieces, tool_calls=tool_calls, finish_reason=finish_reason,
                             usage_metadata=usage_metadata, model_version=model_version), **sse_options)


_STATUS_NAMES = {400: ("INVALID_ARGUMENT", "Request contains an invalid argument."),
                 401: ("UNAUTHENTICATED", "Request had invalid authentication credentials."),
                 403: ("PERMISSION_DENIED", "Method doesn't allow unregistered callers (callers without established "
                                            "identity). Please use API Key or other form of API consumer identity "
                                            "to call this API."),
                 404: ("NOT_FOUND", "models/gemini-x is not found for API version v1beta, or is not supported for "
                                    "generateContent."),
                 429: ("RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."),
                 500: ("INTERNAL", "An internal error has occurred."),
                 503: ("UNAVAILABLE", "The model is overloaded. Please try again later.")}


def error(status: int = 429, message: str | None = None, *, retry_after: str | None = None, headers=None,
          **route) -> dict:
    """A Google API error body; message and status name default to what the API says for that code."""
    name, default_message = _STATUS_NAMES.get(status, ("UNKNOWN", "Unknown error."))
    extra = [["Retry-After", retry_after]] if retry_after is not None else []
    return json_reply({"error": {"code": status, "message": message or default_message, "status": name}},
                      status=status, headers=extra + list(headers or []), **route)
