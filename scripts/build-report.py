#!/usr/bin/env python3
"""Prints what the build costs, and fails when it passes the budget: the compile CPU time summed over translation
units, by target, and the ten slowest units.

Each unit's figure is the CPU time (user + sys) of its last real compile, written beside its object by
scripts/compile-cost; a unit the compiler cache served is counted at that figure, so the total is what a build
from scratch spends on one core whatever the cache held. Linking is not counted.

Usage: build-report.py BUILD_DIR [--budget FILE]
The budget file holds one number, the compile CPU-seconds allowed (comment lines start with #).
"""
import argparse
import pathlib
import re
import subprocess
import sys

OBJECT = re.compile(r"^CMakeFiles/([^/]+)\.dir/(.+?)\.(?:o|gch)$")


def current_objects(build_dir: pathlib.Path) -> list[str]:
    """Every object the default build makes now (a build tree also keeps objects of sources since removed, and
    targets built only on demand, such as benchmark tools, are not part of the figure)."""
    listing = subprocess.run(["ninja", "-C", str(build_dir), "-t", "inputs", "all"],
                             capture_output=True, text=True, check=True).stdout
    outputs = (line.strip() for line in listing.splitlines())
    return [out for out in outputs if OBJECT.match(out)]


def read_budget(path: pathlib.Path) -> float:
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            return float(line)
    raise ValueError(f"{path} holds no number")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default="build/dev", type=pathlib.Path)
    parser.add_argument("--budget", type=pathlib.Path, help="fail when the total passes the figure in this file")
    options = parser.parse_args()
    if not (options.build_dir / "build.ninja").exists():
        print(f"build report: no {options.build_dir / 'build.ninja'}")
        return 0

    costs: dict[str, float] = {}
    unknown = []
    cached = 0
    for out in current_objects(options.build_dir):
        try:
            seconds, how = (options.build_dir / (out + ".cost")).read_text(encoding="utf-8").split()
            costs[out] = float(seconds)
            cached += how == "cached"
        except (OSError, ValueError):
            unknown.append(out)

    total = sum(costs.values())
    print(f"build report: {len(costs)} units, {total:.1f} CPU-s of compiling from scratch "
          f"(each unit at its last real compile; {cached} served by the compiler cache this time)")
    by_target: dict[str, float] = {}
    for out, seconds in costs.items():
        target = OBJECT.match(out).group(1)
        by_target[target] = by_target.get(target, 0) + seconds
    print("  by target: " + ", ".join(f"{t} {s:.0f} s ({100 * s / max(total, 1e-9):.0f} %)" for t, s in
                                      sorted(by_target.items(), key=lambda kv: -kv[1])))
    print("  slowest units:")
    for out, seconds in sorted(costs.items(), key=lambda kv: -kv[1])[:10]:
        print(f"    {seconds:6.1f} s  {OBJECT.match(out).group(2)}")

    if options.budget is None:
        return 0
    if unknown:
        print(f"build report: budget not checked: {len(unknown)} units have no recorded cost "
              f"(not built yet, or built without scripts/compile-cost), e.g. {unknown[0]}")
        return 0
    budget = read_budget(options.budget)
    if total > budget:
        print(f"build report: FAILED: {total:.0f} CPU-s of compiling passes the budget of {budget:.0f} CPU-s in "
              f"{options.budget}. Find what grew (the slowest units above) and bring it back down; raise the "
              f"figure only for growth that is worth it, saying why in the commit.")
        return 1
    print(f"build report: within the budget of {budget:.0f} CPU-s ({100 * total / budget:.0f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
