"""A checkpoint file that was cut short (a partial copy, a full disk) or had bytes changed is opened and listed
in a child process: each one is a PersistError or a listing, never a signal. Cuts at every page boundary of a
valid file, then seeded byte changes; a child that dies is counted and the next child goes on after its file."""
import random
import subprocess
import sys

import travik

PAGE = 4096
MUTATED_FILES = 400

# Reads each file given, printing one line per file as it finishes.
READER = r"""
import asyncio, sys, travik

async def read(path):
    store = travik.RedbCheckpointStore(path)
    listed = await store.list()
    return sorted((c.workflow_name, c.run_id, c.timestamp, repr(c.state)) for c in listed)

for path in sys.argv[1:]:
    try:
        outcome = "read " + repr(asyncio.run(read(path)))
    except travik.PersistError as error:
        outcome = "error " + str(error).replace("\n", " ")
    print(path, outcome, flush=True)
"""


def checkpoint(k):
    # Mostly small values, so the file's tree has inner pages, and every tenth one longer than a page.
    return travik.WorkflowCheckpoint(
        f"flow-{k}", run_id=f"{k * 7919:032x}", timestamp=f"2024-05-01T{k % 24:02}:{k % 60:02}:00Z",
        state={"k": k, "text": "x" * (5000 if k % 10 == 0 else 100)}, metadata={"by": str(k)})


async def valid_file(path):
    store = travik.RedbCheckpointStore(str(path))
    for k in range(300):
        await store.save(checkpoint(k))
    listed = await store.list()
    return sorted((c.workflow_name, c.run_id, c.timestamp, repr(c.state)) for c in listed)


def read_all(paths):
    """Each path's outcome line, or its signal for the file a child died on."""
    outcomes, rest = {}, list(paths)
    while rest:
        run = subprocess.run([sys.executable, "-c", READER, *rest], capture_output=True, text=True, timeout=600)
        for line in run.stdout.splitlines():
            path, outcome = line.split(" ", 1)
            outcomes[path] = outcome
        rest = [p for p in rest if p not in outcomes]
        if run.returncode == 0:
            assert not rest, run.stderr
        elif rest:
            assert run.returncode < 0, run.stderr  # anything but a signal is the test's own fault
            outcomes[rest.pop(0)] = f"signal {-run.returncode}"
    return outcomes


async def test_damaged_files_are_errors_not_signals(tmp_path):
    whole = tmp_path / "whole.db"
    expected = await valid_file(whole)
    data = whole.read_bytes()
    assert len(data) > 16 * PAGE

    cuts, mutated = [], []
    for end in range(PAGE, len(data), PAGE):
        cut = tmp_path / f"cut-{end}.db"
        cut.write_bytes(data[:end])
        cuts.append(str(cut))
    rng = random.Random(54)
    for k in range(MUTATED_FILES):
        changed = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            # Half the changes fall in the first bytes of a page, where page headers and offsets are.
            at = rng.randrange(len(changed)) if k % 2 else rng.randrange(len(changed) // PAGE) * PAGE + rng.randrange(64)
            changed[at] = rng.randrange(256)
        path = tmp_path / f"mutated-{k}.db"
        path.write_bytes(changed)
        mutated.append(str(path))

    outcomes = read_all(cuts + mutated)
    deaths = {p: o for p, o in outcomes.items() if o.startswith("signal")}
    cut_deaths = sum(p in deaths for p in cuts)
    assert not deaths, (f"{cut_deaths} of {len(cuts)} cuts and {len(deaths) - cut_deaths} of {len(mutated)} "
                        f"changed files killed the reader: {sorted(set(deaths.values()))}")
    for path in cuts:  # a cut loses no byte it keeps: whatever reads is the whole content
        outcome = outcomes[path]
        assert outcome.startswith("error database error: ") or outcome == "read " + repr(expected), (path, outcome)
    for path in mutated:
        assert outcomes[path].startswith(("read ", "error ")), (path, outcomes[path])
