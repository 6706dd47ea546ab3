"""Replies in the OpenAI wire format, as routes for mock_http.py.

Every builder returns a route dict (status, headers, body or chunks) without its path. Keyword arguments a
builder does not name (times, method, delay, hang...) go into the route unchanged; ``headers`` are merged over
the builder's own by name, and a ``None`` value drops that header.

    mock_http.add_route("/v1/chat/completions", **chat_completion(content="Hi"))
    mock_http.add_route("/v1/chat/completions", **error(429, retry_after="2", times=1))
    mock_http.add_route("/v1/chat/completions", **chat_stream(["Hel", "lo é"], line_end="\\r\\n", cuts=["é"]))

The GoogleTest side (tests/cpp/support/openai_wire.h) asks the mock server to call these same functions, with
the route {"path": ..., "build": "openai_wire.<function>", "args": {keyword arguments}}, so both languages
script byte-identical replies.

Server-sent events are dicts: {"data": payload, "event"/"id"/"retry": optional} is one event (a text payload
goes out as it is, one data line per line; anything else as compact JSON with UTF-8 left unescaped),
{"comment": text} is a ": text" line and {"line": text} is one raw line ("" for a lone blank line).
"""
from __future__ import annotations

import base64
import json
import struct

MODEL = "gpt-4o-mini-2024-07-18"
COMPLETION_ID = "chatcmpl-AZq8m3kS5Wb1xR0vN2pL7tYcQeD4f"
CREATED = 1733356800
FINGERPRINT = "fp_0705bf87c0"
REQUEST_ID = "req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c"
LINE_ENDS = ("\n", "\r\n", "\r")
# Bytes 0..255 behind an ID3 tag, so every byte value is on the wire.
SPEECH_BYTES = b"ID3\x04\x00\x00\x00\x00\x00\x00" + bytes(range(256))


# --- routes ---------------------------------------------------------------------------------------------

def _merge_headers(defaults: list, overrides) -> list:
    merged = [list(pair) for pair in defaults]
    for name, value in overrides or []:
        merged = [pair for pair in merged if pair[0].lower() != name.lower()]
        if value is not None:
            merged.append([name, value])
    return merged


def _openai_headers(content_type: str, request_id: str) -> list:
    return [["Content-Type", content_type], ["openai-version", "2020-10-01"], ["openai-processing-ms", "412"],
            ["x-request-id", request_id], ["x-ratelimit-limit-requests", "10000"],
            ["x-ratelimit-remaining-requests", "9999"], ["x-ratelimit-reset-requests", "6ms"]]


def _route(status: int, content_type: str, headers, request_id: str, **fields) -> dict:
    return {**fields, "status": status,
            "headers": _merge_headers(_openai_headers(content_type, request_id), headers)}


def json_reply(obj, *, status: int = 200, headers=None, request_id: str = REQUEST_ID, **route) -> dict:
    """Any JSON object, pretty-printed the way the API sends it."""
    return _route(status, "application/json", headers, request_id,
                  body=json.dumps(obj, indent=2, ensure_ascii=False) + "\n", **route)


def bytes_reply(data: bytes, *, cuts=(), every: int | None = None, **route) -> dict:
    """A body of raw bytes; sent chunked in those pieces when cut (see segments)."""
    if cuts or every:
        return {**route, "chunks": [{"data_b64": base64.b64encode(piece).decode()}
                                    for piece in segments(data, cuts, every)]}
    return {**route, "body_b64": base64.b64encode(data).decode()}


# --- chat completions -----------------------------------------------------------------------------------

def usage(prompt_tokens: int = 19, completion_tokens: int = 10, *, reasoning_tokens: int = 0,
          cached_tokens: int = 0, audio_tokens: int = 0) -> dict:
    return {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens,
            "prompt_tokens_details": {"cached_tokens": cached_tokens, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": reasoning_tokens, "audio_tokens": audio_tokens,
                                          "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0}}


def _usage_field(value):
    """None: the default counts; False: no usage at all; a dict: keyword arguments of usage()."""
    if value is False:
        return None
    return usage(**(value or {}))


def _arguments_text(arguments) -> str:
    return arguments if isinstance(arguments, str) else json.dumps(arguments, ensure_ascii=False)


def _tool_call_id(call: dict, index: int) -> str:
    return call.get("id", f"call_{index}Xk2bQ9vT4mRz8LwY3nPd")


def chat_completion_object(content: str | None = "Hello! How can I help you today?", *, tool_calls=None,
                           finish_reason: str | None = None, refusal: str | None = None, usage=None,
                           model: str = MODEL, id: str = COMPLETION_ID, created: int = CREATED,
                           message_extra: dict | None = None, extra: dict | None = None) -> dict:
    """tool_calls: [{"name", "arguments" (text or JSON value), "id" (optional)}]."""
    message = {"role": "assistant", "content": content, "refusal": refusal, "annotations": []}
    if tool_calls:
        message["tool_calls"] = [{"id": _tool_call_id(call, i), "type": "function",
                                  "function": {"name": call["name"], "arguments": _arguments_text(call["arguments"])}}
                                 for i, call in enumerate(tool_calls)]
    message.update(message_extra or {})
    obj = {"id": id, "object": "chat.completion", "created": created, "model": model,
           "choices": [{"index": 0, "message": message, "logprobs": None,
                        "finish_reason": finish_reason or ("tool_calls" if tool_calls else "stop")}],
           "usage": _usage_field(usage), "service_tier": "default", "system_fingerprint": FINGERPRINT}
    obj.update(extra or {})
    return obj


def chat_completion(content: str | None = "Hello! How can I help you today?", *, tool_calls=None,
                    finish_reason: str | None = None, refusal: str | None = None, usage=None, model: str = MODEL,
                    message_extra: dict | None = None, extra: dict | None = None, **route) -> dict:
    return json_reply(chat_completion_object(content, tool_calls=tool_calls, finish_reason=finish_reason,
                                             refusal=refusal, usage=usage, model=model,
                                             message_extra=message_extra, extra=extra), **route)


def chunk(delta: dict | None, *, finish_reason: str | None = None, usage=None, model: str = MODEL,
          id: str = COMPLETION_ID, created: int = CREATED) -> dict:
    """One chat.completion.chunk; delta None gives the usage-only chunk with no choices."""
    choices = [] if delta is None else [{"index": 0, "delta": delta, "logprobs": None,
                                         "finish_reason": finish_reason}]
    return {"id": id, "object": "chat.completion.chunk", "created": created, "model": model,
            "service_tier": "default", "system_fingerprint": FINGERPRINT, "choices": choices, "usage": usage,
            "obfuscation": "q7Vd"}


def stream_events(pieces=("Hello", "!"), *, tool_calls=None, finish_reason: str | None = None, usage=None,
                  complete: bool = True, model: str = MODEL) -> list:
    """The events of a streamed completion: the role, each text piece, the tool calls (their "arguments" text
    or list of text pieces), then unless complete is False the finish reason, the usage (usage=False: none)
    and [DONE]."""
    def make(delta, **fields):
        return {"data": chunk(delta, model=model, **fields)}

    events = [make({"role": "assistant", "content": "", "refusal": None})]
    events += [make({"content": piece}) for piece in pieces]
    for index, call in enumerate(tool_calls or []):
        arguments = call["arguments"]
        parts = arguments if isinstance(arguments, list) else [_arguments_text(arguments)]
        events.append(make({"tool_calls": [{"index": index, "id": _tool_call_id(call, index), "type": "function",
                                            "function": {"name": call["name"], "arguments": ""}}]}))
        events += [make({"tool_calls": [{"index": index, "function": {"arguments": part}}]}) for part in parts]
    if not complete:
        return events
    events.append(make({}, finish_reason=finish_reason or ("tool_calls" if tool_calls else "stop")))
    if usage is not False:
        events.append(make(None, usage=_usage_field(usage)))
    events.append(DONE)
    return events


def chat_stream(pieces=("Hello", "!"), *, tool_calls=None, finish_reason: str | None = None, usage=None,
                complete: bool = True, model: str = MODEL, **sse_options) -> dict:
    """stream_events() sent as server-sent events; sse_options as for sse()."""
    return sse(stream_events(pieces, tool_calls=tool_calls, finish_reason=finish_reason, usage=usage,
                             complete=complete, model=model), **sse_options)


# --- server-sent events ---------------------------------------------------------------------------------

def data(payload) -> dict:
    return {"data": payload}


def comment(text: str) -> dict:
    return {"comment": text}


def line(text: str) -> dict:
    return {"line": text}


DONE = {"data": "[DONE]"}


def _payload_text(payload) -> str:
    if isinstance(payload, str):
        return payload
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":"))


def sse_bytes(events: list, line_end: str = "\n") -> bytes:
    if line_end not in LINE_ENDS:
        raise ValueError(f"line_end must be one of {LINE_ENDS!r}")
    lines: list[str] = []
    for event in events:
        keys = set(event)
        if keys == {"comment"}:
            lines.append(": " + event["comment"])
        elif keys == {"line"}:
            lines.append(event["line"])
        elif "data" in keys and keys <= {"data", "event", "id", "retry"}:
            lines += [f"{field}: {event[field]}" for field in ("event", "id", "retry") if field in event]
            lines += ["data: " + text for text in _payload_text(event["data"]).split("\n")]
            lines.append("")
        else:
            raise ValueError(f"not an event: {event!r}")
    return "".join(line + line_end for line in lines).encode("utf-8")


def segments(data: bytes, cuts=(), every: int | None = None) -> list[bytes]:
    """data cut at each offset in cuts and every `every` bytes. A text cut falls one byte into the first
    occurrence of that text's UTF-8 bytes: inside the character when it is a multi-byte one."""
    offsets = set()
    for cut in cuts:
        if isinstance(cut, str):
            at = data.find(cut.encode("utf-8"))
            if at < 0:
                raise ValueError(f"cut {cut!r} is not in the data")
            cut = at + 1
        if not 0 < cut < len(data):
            raise ValueError(f"cut {cut} is not inside {len(data)} bytes")
        offsets.add(cut)
    if every:
        offsets.update(range(every, len(data), every))
    bounds = [0, *sorted(offsets), len(data)]
    return [data[start:end] for start, end in zip(bounds, bounds[1:])]


def sse(events: list, *, line_end: str = "\n", cuts=(), every: int | None = None, abort: bool = False,
        status: int = 200, headers=None, request_id: str = REQUEST_ID, **route) -> dict:
    """The events as one chunked body, one chunk per segment; abort cuts the connection after the last one."""
    pieces = segments(sse_bytes(events, line_end), cuts, every)
    return _route(status, "text/event-stream; charset=utf-8", headers, request_id, abort=abort,
                  chunks=[{"data_b64": base64.b64encode(piece).decode()} for piece in pieces], **route)


# --- other endpoints ------------------------------------------------------------------------------------

def embeddings(vectors=((0.0023064255, -0.009327292, 0.015797347),), *, encoding_format: str = "float",
               model: str = "text-embedding-3-small", prompt_tokens: int = 8, **route) -> dict:
    """encoding_format "base64": each vector as little-endian float32 bytes in base64, as the API sends it."""
    def encoded(vector):
        if encoding_format == "base64":
            return base64.b64encode(struct.pack(f"<{len(vector)}f", *vector)).decode()
        return list(vector)

    return json_reply({"object": "list",
                       "data": [{"object": "embedding", "index": i, "embedding": encoded(vector)}
                                for i, vector in enumerate(vectors)],
                       "model": model, "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}},
                      **route)


def speech(data: bytes = SPEECH_BYTES, *, data_b64: str | None = None, content_type: str = "audio/mpeg",
           cuts=(), every: int | None = None, status: int = 200, headers=None, request_id: str = REQUEST_ID,
           **route) -> dict:
    """Raw audio bytes (data_b64 for callers that only have JSON), chunked when cut."""
    if data_b64 is not None:
        data = base64.b64decode(data_b64)
    return bytes_reply(data, cuts=cuts, every=every, **_route(status, content_type, headers, request_id, **route))


_ERRORS = {400: ("invalid_request_error", None, "Invalid request."),
           401: ("invalid_request_error", "invalid_api_key", "Incorrect API key provided: sk-test."),
           404: ("invalid_request_error", "model_not_found", "The model `gpt-x` does not exist."),
           429: ("requests", "rate_limit_exceeded", "Rate limit reached for requests. Please try again in 2s."),
           500: ("server_error", None, "The server had an error while processing your request."),
           503: ("server_error", None, "The engine is currently overloaded, please try again later.")}


def error(status: int = 429, message: str | None = None, *, type: str | None = None, code: str | None = None,
          param: str | None = None, retry_after: str | None = None, headers=None, **route) -> dict:
    """An API error; message, type and code default to what the API says for that status."""
    default_type, default_code, default_message = _ERRORS.get(status, ("api_error", None, "Error."))
    extra = [["Retry-After", retry_after]] if retry_after is not None else []
    return json_reply({"error": {"message": message or default_message, "type": type or default_type,
                                 "param": param, "code": code or default_code}},
                      status=status, headers=extra + list(headers or []), **route)
