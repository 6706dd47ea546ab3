#!/usr/bin/env python3
"""Fails when the core includes Python or nanobind headers, when a component includes one above it, or when a
binding family sets interpreter errors itself instead of raising through the bridge (src/python/bridge/errors.h).

Components and their floors follow the layout in the architecture notes: a file may include headers of its
own component and of components on a lower floor only.
"""
import pathlib
import re
import sys

FLOORS = {
    "base": 0,
    # Transport (HTTP, URLs) with its own errors: every component that talks to a server sits above it.
    "net": 1,
    "events": 1,
    "tokenizers": 1,
    # workflow sits beside llm, not above it: the engine needs no LLM types (retry comes from base/retry).
    # valkey parses its URLs with net/url.
    "llm": 2, "workflow": 2, "valkey": 2,
    "prompts": 3, "models": 3, "memory": 3, "pipeline": 3, "content": 3,
    # Media jobs upload their inputs through the content stores; local engines fetch weights through models.
    "persist": 4, "peer": 4, "telemetry": 4, "compute": 4,
    # The local engines serve the compute interfaces (the local transcription adapter is a Transcription).
    "local": 5,
    "python": 9,
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
PYTHON_HEADER = re.compile(r"^(Python\.h|nanobind/|pybind11/)")
ERROR_API = re.compile(r"\bPyErr_(SetString|SetObject|SetNone|Format)\b")
SHARED_BINDING = {"bridge", "convert"}

root = pathlib.Path(__file__).resolve().parent.parent / "src"
problems = []
for path in sorted(root.rglob("*")):
    if path.suffix not in {".h", ".hpp", ".cpp", ".cc"}:
        continue
    component = path.relative_to(root).parts[0]
    floor = FLOORS.get(component)
    if floor is None:
        problems.append(f"{path.relative_to(root)}: folder '{component}' is not a known component")
        continue
    text = path.read_text(encoding="utf-8", errors="replace")
    parts = path.relative_to(root).parts
    if component == "python" and len(parts) > 1 and parts[1] not in SHARED_BINDING:
        for line_number, line in enumerate(text.splitlines(), 1):
            if ERROR_API.search(line):
                problems.append(f"{path.relative_to(root)}:{line_number}: sets an interpreter error itself; "
                                "raise through python/bridge/errors.h")
    for header in INCLUDE.findall(text):
        if component != "python" and PYTHON_HEADER.match(header):
            problems.append(f"{path.relative_to(root)}: the core includes the Python header <{header}>")
            continue
        target = header.split("/", 1)[0]
        if "/" not in header or target not in FLOORS or target == component:
            continue
        if FLOORS[target] >= FLOORS[component]:
            problems.append(f"{path.relative_to(root)}: '{component}' includes '{header}' from a floor at or above it")

if problems:
    print("layering check failed:", *problems, sep="\n  ")
    sys.exit(1)
print("layering check: ok")
