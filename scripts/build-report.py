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
import heapq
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


def two_core_wall(costs: dict[str, float]) -> float:
    """The wall time of compiling these units with two jobs: each unit waits for its target's precompiled header,
    and a free job takes the longest unit that is ready (as ninja does with its critical path first). Links and
    configure are not counted."""
    headers = {OBJECT.match(out).group(1): out for out in costs if out.endswith(".gch")}
    done_at: dict[str, float] = {}
    jobs = [0.0, 0.0]
    pending = sorted(costs, key=lambda out: (not out.endswith(".gch"), -costs[out]))
    while pending:
        free = heapq.heappop(jobs)
        def ready_at(out: str) -> float:
            header = headers.get(OBJECT.match(out).group(1))
            return done_at.get(header, float("inf")) if header and header != out else 0.0
        ready = [out for out in pending if ready_at(out) <= free]
        if ready:
            out = max(ready, key=lambda o: costs[o])
            start = free
        else:
            out = min(pending, key=ready_at)
            start = ready_at(out)
        pending.remove(out)
        done_at[out] = start + costs[out]
        heapq.heappush(jobs, done_at[out])
    return max(done_at.values(), default=0.0)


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
    wall = two_core_wall(costs)
    print(f"  on two cores: about {int(wall // 60)} min {wall % 60:02.0f} s of compiling (two jobs, each unit after "
          f"its target's precompiled header, longest first; links not counted)")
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
