"""Calls that wait for one another: twice as many as the runtime has workers, each waiting (the interpreter lock
let go) until every one has reached the rendezvous. They all go on only if a call placed beside a waiting one, on
the same worker, still runs."""

import os
import threading


class Rendezvous:
    def __init__(self, seconds: float = 10) -> None:
        self.count = 2 * max(2, len(os.sched_getaffinity(0)))
        self.waited: list[bool] = []  # per call: whether every other call came within `seconds`
        self._everyone = threading.Barrier(self.count)
        self._seconds = seconds

    def wait(self) -> bool:
        try:
            met = self._everyone.wait(self._seconds) >= 0
        except threading.BrokenBarrierError:
            met = False
        self.waited.append(met)
        return met

    def on_first_call(self):
        """A callback (of any arguments) that waits here the first time it is called, and returns at once after."""
        first = [True]

        def callback(*args):
            if first:
                first.pop()
                self.wait()
        return callback
