"""Where a `complete` call from Python takes its first native step: a lone call on the loop's thread, calls in
flight together on the runtime's workers, and a stack with a Python layer on the loop's thread throughout."""
import asyncio

import pytest

import _travik_testing as native
from travik import ChatMessage, Middleware, MiddlewareStack, RetryConfig

MESSAGES = [ChatMessage.user("hello")]


class Passthrough(Middleware):
    def __init__(self):
        self.seen = []

    async def apply(self, model, messages, options=None):
        response = await model.complete(messages, options)
        self.seen.append(response.content)
        return response


def test_lone_call_answers_on_the_calling_thread():
    async def main():
        model = native.instant_model()
        return [(await model.complete(MESSAGES)).content for _ in range(3)]

    assert asyncio.run(main()) == ["caller"] * 3


def test_calls_in_flight_together_leave_the_loop_to_the_workers():
    async def main():
        model = native.instant_model()
        return [r.content for r in await asyncio.gather(*(model.complete(MESSAGES) for _ in range(16)))]

    answers = asyncio.run(main())
    assert answers[0] == "caller"
    assert set(answers[2:]) == {"worker"}


@pytest.mark.parametrize("build", [
    lambda bare, layer: MiddlewareStack().layer(layer).apply(bare),
    lambda bare, layer: MiddlewareStack().layer(layer).apply(bare).with_retry(RetryConfig(initial_delay_ms=0)),
    lambda bare, layer: MiddlewareStack().with_retry(RetryConfig(initial_delay_ms=0)).layer(layer).apply(bare),
], ids=["python layer", "retry over the stack", "retry then python layer"])
def test_model_under_a_python_layer_answers_on_the_loop_thread(build):
    async def main():
        layer = Passthrough()
        model = build(native.instant_model(), layer)
        answers = [(await model.complete(MESSAGES)).content for _ in range(3)]
        return answers, layer.seen

    answers, seen = asyncio.run(main())
    assert answers == ["caller"] * 3
    assert seen == ["caller"] * 3
