"""The asyncio bridge: native tasks awaited from Python, and Python coroutines awaited from native tasks."""
import asyncio
import contextvars
import gc
import sys
import threading
import time
import weakref

import _travik_testing as native
from child_python import run_child


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.001)


def run_with_handler(main):
    """Runs main() on a fresh loop and fails on any error the loop reports, or that the bridge could only
    report as unraisable (e.g. InvalidStateError from a result set on a cancelled future)."""
    errors = []

    async def wrapper():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: errors.append(context))
        return await main()

    previous_hook = sys.unraisablehook
    sys.unraisablehook = errors.append
    try:
        result = asyncio.run(wrapper())
    finally:
        sys.unraisablehook = previous_hook
    assert errors == []
    return result


def test_many_concurrent_awaits_resolve_to_their_own_values():
    async def main():
        return await asyncio.gather(*(native.sleep_then(i % 7, i) for i in range(2000)))

    assert run_with_handler(main) == list(range(2000))


def test_results_are_converted_and_set_on_the_loop_thread():
    async def main():
        loop_thread = threading.get_ident()
        threads = await asyncio.gather(*(native.converted_on_thread(i % 3) for i in range(200)))
        assert set(threads) == {loop_thread}

    run_with_handler(main)


def test_a_task_started_here_goes_on_on_a_worker_even_alone():
    """Its first step runs in the call while few calls are in flight; what follows never runs on the loop's thread."""
    async def main():
        alone = [await native.first_step_here_threads(1) for _ in range(5)]
        together = await asyncio.gather(*(native.first_step_here_threads(1) for _ in range(20)))
        return alone, together

    alone, together = run_with_handler(main)
    assert alone == [(True, "travik-worker")] * 5
    assert {rest for _, rest in together} == {"travik-worker"}
    assert [first for first, _ in together].count(True) < len(together)  # with many in flight the workers start them


def test_two_loops_in_two_threads():
    results = {}

    def run(name):
        async def main():
            values = await asyncio.gather(*(native.sleep_then(i % 5, i) for i in range(500)))
            threads = await asyncio.gather(*(native.converted_on_thread(1) for _ in range(50)))
            return values, set(threads)

        results[name] = (threading.get_ident(), asyncio.run(main()))

    workers = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for name in ("a", "b"):
        ident, (values, threads) = results[name]
        assert values == list(range(500))
        assert threads == {ident}


def test_cancelling_the_future_cancels_the_native_task():
    started, cancelled = native.never_counts()

    async def main():
        future = native.never()
        await asyncio.sleep(0)
        future.cancel()
        try:
            await future
        except asyncio.CancelledError:
            pass
        # Completing many more awaits after the cancel: the cancelled future is never touched again.
        assert await asyncio.gather(*(native.sleep_then(0, i) for i in range(100))) == list(range(100))

    run_with_handler(main)
    wait_until(lambda: native.never_counts() == (started + 1, cancelled + 1))


def test_cancelled_before_the_result_arrives_is_skipped():
    async def main():
        futures = [native.sleep_then(5, i) for i in range(50)]
        for f in futures[::2]:
            f.cancel()
        done = await asyncio.gather(*futures, return_exceptions=True)
        for i, value in enumerate(done):
            if i % 2 == 0:
                assert isinstance(value, asyncio.CancelledError)
            else:
                assert value == i

    run_with_handler(main)


def test_other_done_callbacks_and_outside_resolution_are_respected():
    """The bridge hooks one shared callback onto each future and takes it off when it delivers: the
    caller's own callbacks still run once, and a future resolved by someone else is left alone."""
    async def main():
        seen = []
        futures = [native.sleep_then(i % 3, i) for i in range(100)]
        for f in futures:
            f.add_done_callback(lambda done: seen.append(done.result()))
        assert await asyncio.gather(*futures) == list(range(100))
        await asyncio.sleep(0)
        assert sorted(seen) == list(range(100))

        early = native.sleep_then(20, 1)
        early.set_result("from elsewhere")
        assert await early == "from elsewhere"
        await asyncio.sleep(0.1)  # the native result arrives and is dropped quietly

    run_with_handler(main)


def test_futures_come_from_the_loops_own_create_future():
    class TaggedFuture(asyncio.Future):
        def remove_done_callback(self, fn):
            raise NotImplementedError  # the bridge then asks done() before it delivers

    class TaggingLoop(asyncio.SelectorEventLoop):
        def create_future(self):
            return TaggedFuture(loop=self)

    async def main():
        plain = native.sleep_then(0, 1)
        assert type(plain) is asyncio.Future and plain.get_loop() is asyncio.get_running_loop()
        assert await plain == 1

    run_with_handler(main)  # a stock loop: plain asyncio futures

    async def tagged():
        future = native.sleep_then(0, 3)
        assert type(future) is TaggedFuture
        return await future

    patched = asyncio.new_event_loop()
    patched.create_future = lambda: TaggedFuture(loop=patched)
    for loop in (TaggingLoop(), patched):
        try:
            assert loop.run_until_complete(tagged()) == 3, loop
        finally:
            loop.close()


def test_errors_become_the_future_exception():
    async def main():
        try:
            await native.fail_after(1, "converter says no")
        except RuntimeError as e:
            assert str(e) == "converter says no"
        else:
            raise AssertionError("no exception")
        try:
            await native.throw_after(1, "native task threw")
        except RuntimeError as e:
            assert str(e) == "native task threw"
        else:
            raise AssertionError("no exception")

    run_with_handler(main)


def test_awaiting_outside_a_running_loop_is_a_clear_error():
    try:
        native.sleep_then(1, 1)
    except RuntimeError as e:
        assert "no running event loop" in str(e)
    else:
        raise AssertionError("no exception")


def test_references_dropped_on_a_worker_are_released_later():
    class Payload:
        pass

    async def main():
        payload = Payload()
        ref = weakref.ref(payload)
        await native.hold_then_drop(payload, 1)
        del payload
        native.drain_pending_releases()
        gc.collect()
        return ref

    assert run_with_handler(main)() is None


def test_a_reference_dropped_without_the_lock_while_a_native_thread_lets_the_lock_go():
    # In a child process: a drop that reads the lock holder's thread state ends that process.
    run_child("""
        import gc, weakref
        import _travik_testing as native

        class Payload:
            pass

        payload = Payload()
        ref = weakref.ref(payload)
        native.drop_beside_a_departing_lock_holder(payload)
        del payload
        native.drain_pending_releases()
        gc.collect()
        assert ref() is None
    """, env_extra={"PYTHONFAULTHANDLER": "1"})


request_id = contextvars.ContextVar("request_id", default=None)


def test_calling_an_async_python_function_from_a_worker():
    async def main():
        loop_thread = threading.get_ident()
        request_id.set("req-7")
        seen = {}

        async def handler(x, y):
            seen["thread"] = threading.get_ident()
            seen["request_id"] = request_id.get()
            await asyncio.sleep(0.001)
            return x * y

        assert await native.call_python_async(handler, 6, 7) == 42
        assert seen == {"thread": loop_thread, "request_id": "req-7"}
        assert await native.call_python_async(lambda: "plain") == "plain"
        results = await asyncio.gather(*(native.call_python_async(handler, i, 2) for i in range(200)))
        assert results == [i * 2 for i in range(200)]

    run_with_handler(main)


def test_python_errors_come_back_to_native_code_as_text():
    async def main():
        async def fails():
            raise ValueError("bad input")

        for fn, text in [(fails, "ValueError: bad input"), (lambda: 1 / 0, "ZeroDivisionError: division by zero")]:
            try:
                await native.call_python_async(fn)
            except RuntimeError as e:
                assert str(e) == text
            else:
                raise AssertionError("no exception")

    run_with_handler(main)


def test_cancelling_the_outer_await_cancels_the_python_coroutine():
    async def main():
        entered = asyncio.Event()
        outcome = []

        async def slow():
            entered.set()
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                outcome.append("cancelled")
                raise

        future = native.call_python_async(slow)
        await entered.wait()
        future.cancel()
        for _ in range(1000):
            if outcome:
                break
            await asyncio.sleep(0.001)
        assert outcome == ["cancelled"]

    run_with_handler(main)


def test_thread_names():
    async def main():
        return await native.thread_names()

    assert run_with_handler(main) == "travik-worker,travik-blocking,travik-worker"
