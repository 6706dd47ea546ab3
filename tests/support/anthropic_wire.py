"""Replies in the Anthropic Messages wire format, as routes for mock_http.py.

Every builder returns a route dict (status, headers, body or chunks) without its path; keyword arguments a
builder does not name (times, method, delay...) go into the route unchanged, and ``headers`` are merged over
the builder's own by name (a ``None`` value drops that header).

    mock_http.add_route("/v1/messages", **message(content=[text("Hi")]))
    mock_http.add_route("/v1/messages", **error(429, retry_after="2", times=1))
    mock_http.add_route("/v1/messages", **message_stream(stream_events(["Hel", "lo é"]), cuts=["é"]))

The GoogleTest side (tests/cpp/support/anthropic_wire.h) asks the mock server to call these same functions,
with the route {"path": ..., "build": "anthropic_wire.<function>", "args": {keyword arguments}}.

Server-sent events are the dicts of openai_wire.sse_bytes; an Anthropic event is {"event": type, "data":
payload}, as the service sends it (an "event:" line, then the "data:" line).
"""
from __future__ import annotations

import base64
import json

from openai_wire import _merge_headers, segments, sse_bytes

MODEL = "claude-sonnet-4-5-20250929"
MESSAGE_ID = "msg_01XFDUDYJgAACzvnptvVoYEL"
REQUEST_ID = "req_011CSHoEeqs5C35K2UUqR7Fy"


def _anthropic_headers(content_type: str, request_id: str) -> list:
    return [["Content-Type", content_type], ["request-id", request_id], ["anthropic-organization-id", "org-test"],
            ["anthropic-ratelimit-requests-limit", "4000"], ["anthropic-ratelimit-requests-remaining", "3999"]]


def _route(status: int, content_type: str, headers, request_id: str, **fields) -> dict:
    return {**fields, "status": status,
            "headers": _merge_headers(_anthropic_headers(content_type, request_id), headers)}


def json_reply(obj, *, status: int = 200, headers=None, request_id: str = REQUEST_ID, **route) -> dict:
    """Any JSON value, sent compactly as the API sends it."""
    return _route(status, "application/json", headers, request_id,
                  body=json.dumps(obj, ensure_ascii=False, separators=(",", ":")), **route)


# --- content blocks -------------------------------------------------------------------------------------

def text(value: str) -> dict:
    return {"type": "text", "text": value}


def tool_use(name: str, input, id: str = "toolu_01A09q90qw90lq917835lq9") -> dict:
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def thinking(value: str, signature: str | None = "EqQBCgIYAhIM1gbcDa9GJwZA2b3h") -> dict:
    block = {"type": "thinking", "thinking": value}
    if signature is not None:
        block["signature"] = signature
    return block


def redacted_thinking(data: str = "EmwKAhgBEgy3va3pzix/LafPsn4a") -> dict:
    return {"type": "redacted_thinking", "data": data}


def usage(input_tokens: int = 12, output_tokens: int = 6) -> dict:
    return {"input_tokens": input_tokens, "output_tokens": output_tokens, "cache_creation_input_tokens": 0,
            "cache_read_input_tokens": 0, "service_tier": "standard"}


_usage_counts = usage  # the builders' own `usage` argument hides the function


# --- whole replies --------------------------------------------------------------------------------------

def message_object(content=None, *, stop_reason: str | None = "end_turn", usage=None, model: str = MODEL,
                   id: str = MESSAGE_ID) -> dict:
    """content: a list of blocks (default one text block); usage: None for the default counts, False for
    none, a dict for usage(**dict)."""
    return {"id": id, "type": "message", "role": "assistant", "model": model,
            "content": [text("Hello! How can I help you today?")] if content is None else content,
            "stop_reason": stop_reason, "stop_sequence": None,
            "usage": None if usage is False else _usage_counts(**(usage or {}))}


def message(content=None, *, stop_reason: str | None = "end_turn", usage=None, model: str = MODEL,
            **route) -> dict:
    return json_reply(message_object(content, stop_reason=stop_reason, usage=usage, model=model), **route)


_ERRORS = {400: ("invalid_request_error", "messages: at least one message is required"),
           401: ("authentication_error", "invalid x-api-key"),
           403: ("permission_error", "Your API key does not have permission to use the specified resource."),
           404: ("not_found_error", "model: claude-x"),
           429: ("rate_limit_error", "Number of request tokens has exceeded your per-minute rate limit"),
           500: ("api_error", "Internal server error"),
           529: ("overloaded_error", "Overloaded")}


def error_object(status: int = 429, message: str | None = None, *, type: str | None = None) -> dict:
    default_type, default_message = _ERRORS.get(status, ("api_error", "Error."))
    return {"type": "error", "error": {"type": type or default_type, "message": message or default_message}}


def error(status: int = 429, message: str | None = None, *, type: str | None = None, retry_after: str | None = None,
          headers=None, **route) -> dict:
    """An API error; the message and type default to what the API says for that status."""
    extra = [["retry-after", retry_after]] if retry_after is not None else []
    return json_reply(error_object(status, message, type=type), status=status,
                      headers=extra + list(headers or []), **route)


# --- streams --------------------------------------------------------------------------------------------

def event(payload: dict) -> dict:
    """One server-sent event as the service frames it: "event: {type}" then the data line."""
    return {"event": payload["type"], "data": payload}


def stream_events(pieces=("Hello", "!"), *, thinking: str | None = None, tool_calls=None,
                  stop_reason: str | None = None, complete: bool = True, model: str = MODEL,
                  input_tokens: int = 12, output_tokens: int = 6, ping: bool = True) -> list:
    """The events of a streamed message: message_start, an optional thinking block, a text block with the
    pieces (when there are any), one tool_use block per call ({"name", "input" (JSON value or a list of
    partial_json texts), "id" optional}), then unless complete is False message_delta and message_stop."""
    events = [event({"type": "message_start",
                     "message": {"id": MESSAGE_ID, "type": "message", "role": "assistant", "model": model,
                                 "content": [], "stop_reason": None, "stop_sequence": None,
                                 "usage": {"input_tokens": input_tokens, "output_tokens": 1}}})]
    if ping:
        events.append(event({"type": "ping"}))
    index = 0

    def block(start: dict, deltas: list) -> None:
        nonlocal index
        events.append(event({"type": "content_block_start", "index": index, "content_block": start}))
        events.extend(event({"type": "content_block_delta", "index": index, "delta": delta}) for delta in deltas)
        events.append(event({"type": "content_block_stop", "index": index}))
        index += 1

    if thinking is not None:
        block({"type": "thinking", "thinking": ""},
              [{"type": "thinking_delta", "thinking": thinking},
               {"type": "signature_delta", "signature": "EqQBCgIYAhIM1gbcDa9GJwZA2b3h"}])
    if pieces:
        block({"type": "text", "text": ""}, [{"type": "text_delta", "text": piece} for piece in pieces])
    for n, call in enumerate(tool_calls or []):
        arguments = call["input"]
        parts = arguments if isinstance(arguments, list) else [json.dumps(arguments, ensure_ascii=False)]
        block({"type": "tool_use", "id": call.get("id", f"toolu_0{n}1A09q90qw90lq917835"), "name": call["name"],
               "input": {}},
              [{"type": "input_json_delta", "partial_json": part} for part in parts])
    if not complete:
        return events
    events.append(event({"type": "message_delta",
                         "delta": {"stop_reason": stop_reason or ("tool_use" if tool_calls else "end_turn"),
                                   "stop_sequence": None},
                         "usage": {"output_tokens": output_tokens}}))
    events.append(event({"type": "message_stop"}))
    return events


def message_stream(events=None, *, line_end: str = "\n", cuts=(), every: int | None = None, abort: bool = False,
                   status: int = 200, headers=None, request_id: str = REQUEST_ID, **route) -> dict:
    """The events (default stream_events()) as one chunked body, one chunk per segment (openai_wire.segments);
    abort cuts the connection after the last one."""
    pieces = segments(sse_bytes(stream_events() if events is None else events, line_end), cuts, every)
    return _route(status, "text/event-stream; charset=utf-8", headers, request_id, abort=abort,
                  chunks=[{"data_b64": base64.b64encode(piece).decode()} for piece in pieces], **route)
