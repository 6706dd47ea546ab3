"""Runs a block with every thread of this process (and whatever it starts) on one core.

llama.cpp runs as many workers as the cores its calling thread may use, and they meet at a spinning barrier after
every graph node. When the suite's processes outnumber the cores, a worker that loses its core turns each meeting into
a wait for the scheduler: 5-7 CPU-s of model runs became ~40. The tests' models are a few kilobytes, so one worker
runs them as fast. Each pytest worker takes its own core, by its number.
"""
import contextlib
import os


def _threads():
    return [int(tid) for tid in os.listdir("/proc/self/task")]


def _set(tid, cores):
    try:
        os.sched_setaffinity(tid, cores)
    except OSError:  # the thread has ended meanwhile
        pass


@contextlib.contextmanager
def single_core():
    if not hasattr(os, "sched_setaffinity"):
        yield
        return
    allowed = os.sched_getaffinity(0)
    before = {}
    for tid in _threads():
        try:
            before[tid] = os.sched_getaffinity(tid)
        except OSError:
            pass
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:]
    core = sorted(allowed)[(int(worker) if worker.isdigit() else 0) % len(allowed)]
    for tid in before:
        _set(tid, {core})
    try:
        yield
    finally:
        # Threads started meanwhile inherited the one core: they get the process's own set back.
        for tid in _threads():
            _set(tid, before.get(tid, allowed))
