"""Python -> JSON value -> Python through the native conversion, side by side with json.loads(json.dumps(x)) and,
when it is installed (the bench-only environment), orjson.loads(orjson.dumps(x)).

Run with the build's modules on the path: PYTHONPATH=build/dev/python python bench/convert_bench.py
"""

import json
import random
import time

import _travik_testing as native

try:
    import orjson
except ImportError:
    orjson = None


def nested_structure(target_bytes):
    """Records of mixed scalars, lists and sub-dicts, until their JSON text is about target_bytes long."""
    rng = random.Random(7)
    records, size = [], 0
    while size < target_bytes:
        record = {
            "id": rng.randrange(10**9),
            "name": "".join(rng.choice("abcdefghijklmnop") for _ in range(12)),
            "score": rng.random() * 1000,
            "active": rng.random() < 0.5,
            "tags": [f"tag{rng.randrange(50)}" for _ in range(rng.randrange(1, 6))],
            "position": {"x": rng.random(), "y": rng.random(), "z": None},
            "history": [{"t": i, "v": rng.randrange(-1000, 1000)} for i in range(rng.randrange(0, 4))],
        }
        records.append(record)
        size += len(json.dumps(record))
    return {"meta": {"count": len(records), "version": "1"}, "records": records}


def best_of(function, value, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function(value)
        best = min(best, time.perf_counter() - start)
    return best


def compare(label, value, repeats=7):
    stdlib = best_of(lambda x: json.loads(json.dumps(x)), value, repeats)
    ours = best_of(native.roundtrip, value, repeats)
    assert native.roundtrip(value) == json.loads(json.dumps(value))
    line = (f"{label:<34} native {ours * 1e3:8.2f} ms   json {stdlib * 1e3:8.2f} ms   "
            f"time native/json {ours / stdlib:5.2f}")
    if orjson is not None:
        other = best_of(lambda x: orjson.loads(orjson.dumps(x)), value, repeats)
        line += f"   orjson {other * 1e3:8.2f} ms   time native/orjson {ours / other:5.2f}"
    print(line)


def main():
    structure = nested_structure(5 * 1024 * 1024)
    print(f"nested structure: {len(json.dumps(structure)) / 1e6:.1f} MB of JSON text")
    compare("5 MB nested structure", structure)
    compare("100,000-element list of ints", list(range(100_000)))
    compare("100,000-element list of floats", [i * 0.5 for i in range(100_000)])
    compare("100,000-element list of strings", [f"item-{i}" for i in range(100_000)])
    compare("20,000 small dicts", [{"role": "user", "content": f"hello {i}", "n": i} for i in range(20_000)])


if __name__ == "__main__":
    main()
