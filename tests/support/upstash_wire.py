"""Upstash's REST interface for the mock server: a route with "upstash": "<db name>" answers Redis commands
sent as JSON arrays of strings (POST to the route's path) or lists of them (POST to "<path>/pipeline" on a
second route naming the same db), from an in-memory store shared by the routes of one db name.

Only the commands the memory backend sends: GET, SET, DEL, MGET, SADD, SREM, SMEMBERS, SCARD, SUNION.
A route's "fail": "text" makes every command's reply carry that error instead.
"""
from __future__ import annotations

import json
import threading

_lock = threading.Lock()


class _Db:
    def __init__(self) -> None:
        self.strings: dict[str, str] = {}
        self.sets: dict[str, list[str]] = {}  # insertion-ordered members

    def run(self, command: list[str]):
        name, args = command[0].upper(), command[1:]
        if name == "GET":
            return self.strings.get(args[0])
        if name == "SET":
            self.sets.pop(args[0], None)
            self.strings[args[0]] = args[1]
            return "OK"
        if name == "DEL":
            return sum(1 for key in args if self.strings.pop(key, None) is not None or self.sets.pop(key, None))
        if name == "MGET":
            return [self.strings.get(key) for key in args]
        if name == "SADD":
            members = self.sets.setdefault(args[0], [])
            added = [m for m in args[1:] if m not in members]
            members.extend(added)
            return len(added)
        if name == "SREM":
            members = self.sets.get(args[0], [])
            removed = [m for m in args[1:] if m in members]
            for m in removed:
                members.remove(m)
            if not members:
                self.sets.pop(args[0], None)
            return len(removed)
        if name == "SMEMBERS":
            return list(self.sets.get(args[0], []))
        if name == "SCARD":
            return len(self.sets.get(args[0], []))
        if name == "SUNION":
            out: list[str] = []
            for key in args:
                out.extend(m for m in self.sets.get(key, []) if m not in out)
            return out
        raise ValueError(f"ERR unknown command '{name}'")


def respond(state, route: dict, path: str, body: bytes) -> dict:
    with _lock:
        dbs = state.__dict__.setdefault("upstash_dbs", {})
        db = dbs.setdefault(route["upstash"], _Db())
        request = json.loads(body or b"null")
        commands = request if path.endswith("/pipeline") else [request]
        replies = []
        for command in commands:
            if route.get("fail"):
                replies.append({"error": route["fail"]})
                continue
            try:
                replies.append({"result": db.run(command)})
            except ValueError as problem:
                replies.append({"error": str(problem)})
        payload = replies if path.endswith("/pipeline") else replies[0]
    return {**route, "status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(payload)}
