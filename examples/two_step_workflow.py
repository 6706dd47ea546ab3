"""A two-step workflow: the first step asks the model for an outline, the second turns the outline into a
paragraph. OPENAI_API_KEY selects OpenAI; without it, the repository's mock server answers instead (see offline.py).

    PYTHONPATH=build/dev/python .venv/bin/python examples/two_step_workflow.py
"""
import asyncio

import offline
from travik import ChatMessage, CompletionModel, Event, ProviderOptions, StartEvent, StopEvent, Workflow, step


class Outline(Event):
    """Carries the outline from the first step to the second."""


def writer_steps(model):
    @step
    async def outline(ctx, ev: StartEvent):
        response = await model.complete([ChatMessage.user(f"Three bullet points about {ev.topic}.")])
        return Outline(topic=ev.topic, points=response.content)

    @step
    async def write(ctx, ev: Outline):
        response = await model.complete([ChatMessage.user(f"One paragraph on {ev.topic} from:\n{ev.points}")])
        return StopEvent(result=response.content)

    return [outline, write]


async def main() -> None:
    base_url = offline.openai_url("- the moon pulls\n- the sea bulges\n- the earth turns",
                                  "The moon's pull raises a bulge of sea that the turning earth carries along.")

    model = CompletionModel.openai(options=ProviderOptions(model="gpt-4o-mini", base_url=base_url))
    handler = await Workflow("writer", writer_steps(model)).run(topic="tides")
    result = await handler.result()
    print("paragraph:", result.result)


if __name__ == "__main__":
    asyncio.run(main())
