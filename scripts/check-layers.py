#!/usr/bin/env python3
"""Fails when the core includes Python or nanobind headers, when a component includes one above it, when a
folder of the binding layer includes one above it, or when a binding family sets interpreter errors itself
instead of raising through the bridge (src/python/bridge/errors.h) or lets go of the interpreter lock itself instead
of through bridge::Unlocked (src/python/bridge/unlocked.h), which stops a thread the interpreter's exit would unwind.

Components and their floors follow the layout in the architecture notes: a file may include headers of its
own component and of components on a lower floor only. Inside src/python/ the same holds for its folders: the
shared machinery at the bottom, each family on its core component's floor plus three, the module's own files on
top.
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
# The binding layer's own floors. The families mirror the core's floors above the three shared folders.
PYTHON_SHARED_FLOORS = {"bridge": 0, "convert": 1, "types": 2}
PYTHON_FAMILY_OFFSET = 3
# The LLM component's classes sit in folders named as its subfolders.
LLM_FAMILIES = {"providers", "decorators", "custom", "agent"}
# The registration list: every family includes it to declare its own registration function, which is no use of
# anything above the family.
REGISTRATION_LIST = "families.h"
# Sideways arrows between families on one floor that are allowed, each with its reason. A Python class sits in the
# family of the user's idea of it: RetryConfig is one of the decorators' configurations, which workflows take too.
PYTHON_SIDEWAYS = {("workflow", "decorators")}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
PYTHON_HEADER = re.compile(r"^(Python\.h|nanobind/|pybind11/)")
ERROR_API = re.compile(r"\bPyErr_(SetString|SetObject|SetNone|Format)\b")
RELEASE_API = re.compile(r"\bgil_scoped_release\b|\bPyEval_SaveThread\b|\bPy_BEGIN_ALLOW_THREADS\b")
SHARED_BINDING = {"bridge", "convert"}
CORE_FLOORS = {component: floor for component, floor in FLOORS.items() if component != "python"}
PYTHON_TOP = max(CORE_FLOORS.values()) + PYTHON_FAMILY_OFFSET + 1


def python_part(parts):
    """The binding-layer folder of a path under python/ and the component it belongs to; top-level files are one."""
    if len(parts) == 1:
        return "(top)", "(top)"
    return parts[0], "llm" if parts[0] in LLM_FAMILIES else parts[0]


def python_floor(part, component):
    if part in PYTHON_SHARED_FLOORS:
        return PYTHON_SHARED_FLOORS[part]
    if part == "(top)":
        return PYTHON_TOP
    if component in CORE_FLOORS:
        return CORE_FLOORS[component] + PYTHON_FAMILY_OFFSET
    return None


def python_include_problem(source_parts, header):
    """Why `header` (an include under python/) runs up from the file at `source_parts`, or None."""
    header_parts = header.split("/")[1:]
    if "" in header_parts:
        return f"'{header}' spells its path with an empty folder"
    if header_parts == [REGISTRATION_LIST]:
        return None
    part, component = python_part(source_parts)
    target, target_component = python_part(header_parts)
    if component == target_component:
        return None
    floor, target_floor = python_floor(part, component), python_floor(target, target_component)
    if target_floor is None:
        return f"'{header}' is in folder '{target}', which has no floor in the binding layer"
    if floor is None:
        return None  # the file's own folder is reported once, not per include
    if target_floor < floor or (part, target) in PYTHON_SIDEWAYS:
        return None
    return f"'{part}' (floor {floor}) includes '{header}' (floor {target_floor}) from a floor at or above it"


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
            if RELEASE_API.search(line):
                problems.append(f"{path.relative_to(root)}:{line_number}: lets go of the interpreter lock itself; "
                                "use bridge::Unlocked (python/bridge/unlocked.h)")
    if component == "python" and python_floor(*python_part(parts[1:])) is None:
        problems.append(f"{path.relative_to(root)}: folder '{parts[1]}' has no floor in the binding layer")
    for header in INCLUDE.findall(text):
        if component == "python" and header.startswith("python/"):
            problem = python_include_problem(parts[1:], header)
            if problem:
                problems.append(f"{path.relative_to(root)}: {problem}")
            continue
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
