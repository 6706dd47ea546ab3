"""Replies of the four file services (OpenAI Files, Anthropic Files, Gemini Files, fal storage), as routes for
mock_http.py, and a reader for the multipart bodies the stores send.

Every builder returns a route dict without its path; further keyword arguments (times, method, ...) go into
the route unchanged. The GoogleTest side can name them as {"build": "file_services_wire.<function>"}.

    mock_http.add_route("/v1/files", method="POST", **openai_file("file-abc", "a.txt", 3))
    parts = multipart_parts(mock_http.request_body("/v1/files"), content_type)
"""
from __future__ import annotations

import json


def _json(obj, status: int = 200, **route) -> dict:
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(obj), **route}


def openai_file(file_id: str, filename: str, size: int, *, purpose: str = "user_data", **route) -> dict:
    """The file object POST /files and GET /files/{id} answer with."""
    return _json({"id": file_id, "object": "file", "bytes": size, "created_at": 1733356800, "filename": filename,
                  "purpose": purpose}, **route)


def anthropic_file(file_id: str, filename: str, size: int, mime_type: str, **route) -> dict:
    """The file metadata POST /v1/files answers with."""
    return _json({"type": "file", "id": file_id, "filename": filename, "mime_type": mime_type, "size_bytes": size,
                  "created_at": "2025-04-14T00:00:00Z", "downloadable": False}, **route)


def gemini_file(name: str, uri: str, mime_type: str, size: int, display_name: str | None = None, **route) -> dict:
    """The {"file": {...}} envelope of a multipart upload; sizeBytes is a decimal string, as the service sends."""
    file = {"name": name, "mimeType": mime_type, "sizeBytes": str(size), "uri": uri, "state": "ACTIVE"}
    if display_name is not None:
        file["displayName"] = display_name
    return _json({"file": file}, **route)


def fal_initiate(upload_url: str, file_url: str, **route) -> dict:
    """The reply of POST /storage/upload/initiate."""
    return _json({"upload_url": upload_url, "file_url": file_url}, **route)


def error(status: int, message: str = "error", **route) -> dict:
    return _json({"error": {"message": message}}, status=status, **route)


def multipart_parts(body: bytes, content_type: str) -> list[tuple[dict, bytes]]:
    """The parts of a multipart body: (headers with lower-case names, data), in order. Strict: the body must be
    exactly the delimited parts and the closing delimiter."""
    boundary = content_type.split("boundary=", 1)[1].encode()
    delimiter = b"--" + boundary
    closing = b"\r\n" + delimiter + b"--\r\n"
    assert body.startswith(delimiter + b"\r\n") and body.endswith(closing), body[:80]
    inner = body[len(delimiter) + 2 : -len(closing)]
    parts = []
    for raw in inner.split(b"\r\n" + delimiter + b"\r\n"):
        head, _, data = raw.partition(b"\r\n\r\n")
        headers = {}
        for line in head.split(b"\r\n"):
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        parts.append((headers, data))
    return parts
