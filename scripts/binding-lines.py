#!/usr/bin/env python3
"""Lines of family code per bound class: every .cpp/.h line under src/python except the shared machinery
(bridge/, convert/), divided by the classes the name table exports and the build provides (kClass rows not
listed in tests/python/bridge/unbuilt_names.txt). Run from the repository root; prints one summary line and,
with --families, the same measure per family folder; with --glue, every family line classed by its shape and the
hand-written glue per class.

The classes, checked in this order on each line:
- blank;
- comment: `//` lines and the inside of `/* */`;
- preamble: preprocessor lines, `namespace` and `using` lines, lone braces and closers (`}`, `};`, `});`, `{`);
- text: a line that opens with a string literal (docs, text signatures, error texts);
- declaration: a line that opens with a declaring call or annotation (`.field`, `cls.init`, `nb::arg`,
  `nb::sig`, `nb::kw_only`, a `RecordClass`/`HandleClass`/`BaseClass`/`EnumClass`/`nb::class_` construction, ...);
- glue: every other line, the conversions and calls written by hand (lambda bodies, `*_arg` and `*_to_py`
  functions, CPython calls)."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = ROOT / "src" / "python"
SHARED = {"bridge", "convert"}

PREAMBLE = re.compile(r"^(#|namespace\b|using\b|[{}()\];,]+(\s*//.*)?$)")
TEXT = re.compile(r'^(u8|R|L)?"')
# Declaring calls and annotations at the start of a line, with or without a receiver (`cls.`, `.`, `Cls `).
DECLARATION = re.compile(
    r"^(\w+(\.|->))?\.?(field|cast_field|field_rw|cast_field_rw|init|init_rw|init_then|getter|method|mutator|chain|"
    r"special|property|repr|str|fixed_repr|equality|awaitable|awaitable_on_caller|abstract|abstract_checked|"
    r"setter_value|refuse_pickle|def|def_static|def_prop_ro|def_prop_rw|def_ro|def_rw|member)\b"
    r"|^(nb|nanobind)::(arg|sig|kw_only|is_final|type_slots|rv_policy|is_method)\b"
    r"|^(bridge::)?(RecordClass|HandleClass|BaseClass|EnumClass|def_function|def_property|def_record_factory)\b"
    r"|^(nb|nanobind)::class_<"
    r"|^(bridge::)?(Converted|Nested|Later|Staged|args_first|loop_first)\b")
KINDS = ("glue", "preamble", "blank", "text", "declaration", "comment")


def line_kinds(lines):
    """The kind of each line, as the module docstring classes them."""
    in_comment = False
    for line in lines:
        stripped = line.strip()
        if in_comment:
            in_comment = "*/" not in stripped
            yield "comment"
        elif not stripped:
            yield "blank"
        elif stripped.startswith("//"):
            yield "comment"
        elif stripped.startswith("/*"):
            in_comment = "*/" not in stripped
            yield "comment"
        elif PREAMBLE.match(stripped):
            yield "preamble"
        elif TEXT.match(stripped):
            yield "text"
        elif DECLARATION.match(stripped):
            yield "declaration"
        else:
            yield "glue"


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
    kinds = dict.fromkeys(KINDS, 0)
    for path, folder in family_files():
        lines = path.read_text().splitlines()
        for kind in line_kinds(lines):
            kinds[kind] += 1
        code = sum(1 for line in lines if line.strip() and not line.strip().startswith("//"))
        lines_by_folder[folder] = lines_by_folder.get(folder, 0) + len(lines)
        code_lines += code
    total = sum(lines_by_folder.values())
    print(f"family code: {total} lines ({code_lines} without blanks and comments), {len(classes)} classes, "
          f"{total / len(classes):.0f} lines per class ({code_lines / len(classes):.0f})")
    if "--glue" in sys.argv:
        print(f"glue: {kinds['glue']} lines, {kinds['glue'] / len(classes):.1f} per class")
        for kind in KINDS:
            print(f"  {kind:<12} {kinds[kind]:>6} lines {100 * kinds[kind] / total:5.1f} %")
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
