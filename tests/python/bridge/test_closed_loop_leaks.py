"""A loop closed while travik calls still wait on it: what those calls held is given back, so the interpreter
ends without nanobind's "leaked" report."""
import textwrap

import pytest

from child_python import run_child

# Each script leaves one kind of call waiting on a loop, on a future nothing resolves, and closes the loop.
# `kept(...)` marks what a waiting frame holds: once the loop's garbage is collected, the waiting calls end
# (on the runtime's workers) and every marked object goes, well before the interpreter's own last collection.
HEADER = """
import asyncio
import gc
import time
import weakref
from travik import StopEvent, Workflow, WorkflowBuilder, SubWorkflowStep, step

marks = []

def kept(value):
    marks.append(weakref.ref(value))
    return value

class Held:
    pass

def stalled_workflow():
    @step
    async def wait(ctx, ev):
        held = kept(Held())
        await asyncio.get_running_loop().create_future()
        return StopEvent(result=held)

    return Workflow("w", [wait])
"""

FOOTER = """
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
loop.close()
for _ in range(1000):
    gc.collect()
    if all(mark() is None for mark in marks):
        break
    time.sleep(0.005)
else:
    raise SystemExit("still held after the loop closed")
"""

SCRIPTS = {
    "a step still waiting": """
        async def main():
            handler = await stalled_workflow().run()
            asyncio.ensure_future(handler.result())
            await asyncio.sleep(0.05)
    """,
    "a step still waiting, its handler dropped": """
        async def main():
            await stalled_workflow().run()
            await asyncio.sleep(0.05)
    """,
    "a stream of events still open": """
        async def main():
            handler = await stalled_workflow().run()

            async def read():
                held = kept(Held())
                async for _ in handler.stream_events():
                    pass

            asyncio.ensure_future(read())
            await asyncio.sleep(0.05)
    """,
    "a sub-workflow still running": """
        async def main():
            child = SubWorkflowStep("child", ["travik::StartEvent"], [], stalled_workflow())
            parent = WorkflowBuilder("parent").add_subworkflow_step(child).build()
            handler = await parent.run()
            asyncio.ensure_future(handler.result())
            await asyncio.sleep(0.05)
    """,
    "a python layer still waiting": """
        import _travik_testing as native
        from travik import ChatMessage, Middleware, MiddlewareStack

        class Stall(Middleware):
            async def apply(self, model, messages, options=None):
                await asyncio.get_running_loop().create_future()

        async def main():
            model = MiddlewareStack().layer(kept(Stall())).apply(native.instant_model())
            asyncio.ensure_future(model.complete([ChatMessage.user("hi")]))
            await asyncio.sleep(0.05)
    """,
    "a python subclass model still waiting": """
        from travik import ChatMessage, CompletionModel, RetryConfig

        class Stall(CompletionModel):
            async def complete(self, messages, options=None):
                held = kept(Held())
                await asyncio.get_running_loop().create_future()

        async def main():
            model = kept(Stall()).with_retry(RetryConfig(max_retries=0))
            asyncio.ensure_future(model.complete([ChatMessage.user("hi")]))
            await asyncio.sleep(0.05)
    """,
    "a custom provider's host still waiting": """
        from travik import ChatMessage, CustomProvider

        class Stall(CustomProvider):
            async def complete(self, request):
                held = kept(Held())
                await asyncio.get_running_loop().create_future()

        async def main():
            model = kept(Stall("stall")).inner
            asyncio.ensure_future(model.complete([ChatMessage.user("hi")]))
            await asyncio.sleep(0.05)
    """,
    "a python memory backend still waiting": """
        from travik import Memory, MemoryBackend

        class Stall(MemoryBackend):
            async def put(self, entry):
                held = kept(Held())
                await asyncio.get_running_loop().create_future()

        async def main():
            memory = Memory.local(kept(Stall()))
            asyncio.ensure_future(memory.add("a", "t"))
            await asyncio.sleep(0.05)
    """,
    "a content store callback still waiting": """
        from travik import ContentHandle, ContentKind, ContentStore

        async def stall(*args):
            held = kept(Held())
            await asyncio.get_running_loop().create_future()

        async def main():
            store = ContentStore.custom(put=stall, resolve=stall, fetch_bytes=stall)
            asyncio.ensure_future(store.fetch_bytes(ContentHandle("h", ContentKind.Data)))
            await asyncio.sleep(0.05)
    """,
    "a content stream's iterator still waiting": """
        from travik import ContentHandle, ContentKind, ContentStore

        class Stall:
            def __aiter__(self):
                return self

            async def __anext__(self):
                held = kept(Held())
                await asyncio.get_running_loop().create_future()

        async def stream(handle):
            return Stall()

        async def main():
            store = ContentStore.custom(put=stream, resolve=stream, fetch_bytes=stream, fetch_stream=stream)
            chunks = await store.fetch_stream(ContentHandle("h", ContentKind.Data))
            asyncio.ensure_future(chunks.__anext__())
            await asyncio.sleep(0.05)
    """,
    "a completion whose server never answers": """
        from mock_http import MockHttpServer
        from travik import ChatMessage, CompletionModel, ProviderOptions

        server = MockHttpServer().start()
        server.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "x"},
                         delay=30)

        async def main():
            model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=server.url + "/v1"))
            asyncio.ensure_future(model.complete([ChatMessage.user("hi")]))
            await asyncio.sleep(0.2)
    """,
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_closing_a_loop_with_a_call_still_waiting(script):
    done = run_child(HEADER + textwrap.dedent(script) + FOOTER)
    assert "leaked" not in done.stderr, done.stderr
