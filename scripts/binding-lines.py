#!/usr/bin/env python3
"""Lines of family code per bound class: every .cpp/.h line under src/python except the shared machinery
(bridge/, convert/), divided by the classes the name table exports and the build provides (kClass rows not
listed in tests/python/bridge/unbuilt_names.txt). Run from the repository root; prints one summary line and,
with --families, the same measure per family folder."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = ROOT / "src" / "python"
SHARED = {"bridge", "convert"}


def built_classes():
    table = (PYTHON / "name_table.h").read_text()
    unbuilt = set((ROOT / "tests" / "python" / "bridge" / "unbuilt_names.txt").read_text().split())
    rows = re.findall(r'\{"(\w+)",\s*NameKind::kClass(?:,\s*"([^"]*)")?', table)
    return [(name, family) for name, family in rows if name not in unbuilt]


def family_files():
    for path in sorted(PYTHON.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        parts = path.relative_to(PYTHON).parts
        if parts[0] in SHARED:
            continue
        yield path, (parts[0] if len(parts) > 1 else path.stem)


def main():
    classes = built_classes()
    lines_by_folder = {}
    code_lines = 0
    for path, folder in family_files():
        lines = path.read_text().splitlines()
        code = sum(1 for line in lines if line.strip() and not line.strip().startswith("//"))
        lines_by_folder[folder] = lines_by_folder.get(folder, 0) + len(lines)
        code_lines += code
    total = sum(lines_by_folder.values())
    print(f"family code: {total} lines ({code_lines} without blanks and comments), {len(classes)} classes, "
          f"{total / len(classes):.0f} lines per class ({code_lines / len(classes):.0f})")
    if "--families" in sys.argv:
        per_family = {}
        for _, family in classes:
            folder = (family or "?").split("/")[0]
            per_family[folder] = per_family.get(folder, 0) + 1
        for folder in sorted(set(per_family) | set(lines_by_folder)):
            count = per_family.get(folder, 0)
            lines = lines_by_folder.get(folder, 0)
            ratio = f"{lines / count:.0f}" if count else "-"
            print(f"  {folder:<18} {count:>4} classes {lines:>6} lines  {ratio:>5} per class")


if __name__ == "__main__":
    main()
