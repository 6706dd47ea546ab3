#!/usr/bin/env python3
"""Prints what the build costs: the compile time summed over translation units and the ten slowest units.

A unit served by the compiler cache takes a few milliseconds, which says nothing about its cost. So the time of
each unit's last real compile is kept in a small table outside the clone (beside the compiler cache) and a cached
unit is counted at that time: the total is what a build from scratch would spend, one core at a time.

Usage: build-report.py BUILD_DIR
"""
import json
import os
import pathlib
import re
import subprocess
import sys

# A cache hit or a trivial unit finishes well under this; anything slower was really compiled.
REAL_COMPILE_MS = 400
OBJECT = re.compile(r"^CMakeFiles/[^/]+\.dir/(.+?)\.(?:o|gch)$")


def last_durations(ninja_log: pathlib.Path) -> dict[str, int]:
    """Milliseconds of the latest run of each object file in the log (later lines win)."""
    durations = {}
    for line in ninja_log.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) >= 4 and OBJECT.match(fields[3]):
            durations[fields[3]] = int(fields[1]) - int(fields[0])
    return durations


def current_outputs(build_dir: pathlib.Path) -> set[str]:
    """Every file the build graph makes now: the log also remembers objects of sources since moved or deleted."""
    listing = subprocess.run(["ninja", "-C", str(build_dir), "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    return {line.rsplit(": ", 1)[0] for line in listing.splitlines()}


def main() -> int:
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    ninja_log = build_dir / ".ninja_log"
    if not ninja_log.exists():
        print(f"build report: no {ninja_log}")
        return 0
    cache_home = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
    table_path = pathlib.Path(os.environ.get("TRAVIK_BUILD_COSTS", cache_home / "travik-build-costs.json"))
    try:
        table = json.loads(table_path.read_text())
    except (OSError, ValueError):
        table = {}

    outputs = current_outputs(build_dir)
    durations = {out: ms for out, ms in last_durations(ninja_log).items() if out in outputs}
    cached = 0
    costs = {}
    for out, ms in durations.items():
        if ms >= REAL_COMPILE_MS or out not in table:
            table[out] = ms
        cached += ms < REAL_COMPILE_MS
        costs[out] = table[out]

    try:
        table_path.parent.mkdir(parents=True, exist_ok=True)
        table_path.write_text(json.dumps(table, sort_keys=True))
    except OSError:
        pass

    total_s = sum(costs.values()) / 1000
    print(f"build report: {len(costs)} units, {total_s:.1f} s of compiling from scratch "
          f"(each unit at its last real compile; {cached} served by the compiler cache this time)")
    by_target: dict[str, int] = {}
    for out, ms in costs.items():
        target = out.split("/")[1].removesuffix(".dir")
        by_target[target] = by_target.get(target, 0) + ms
    print("  by target: " + ", ".join(f"{t} {ms / 1000:.1f} s" for t, ms in
                                      sorted(by_target.items(), key=lambda kv: -kv[1])))
    print("  slowest units:")
    for out, ms in sorted(costs.items(), key=lambda kv: -kv[1])[:10]:
        print(f"    {ms / 1000:6.1f} s  {OBJECT.match(out).group(1)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
