"""A workflow that asks a human for approval, offline: the run pauses at the input request, the program takes a
snapshot (JSON text it could store anywhere), the first run is dropped, and a new run resumed from the snapshot
receives the human's answer from the handler and finishes.

The draft is a plain Python object with no JSON form, so inside the run it lives as a session reference; the
default pause policy pickles it into the snapshot, and the resume unpickles it. Resume only snapshots you wrote.

    PYTHONPATH=build/dev/python .venv/bin/python examples/workflow_human_input.py
"""
import asyncio
from dataclasses import dataclass

from travik import Event, StopEvent, Workflow, WorkflowSnapshot, step

REQUEST_ID = "approve-1"


@dataclass
class Draft:
    title: str
    body: str


class Review(Event):
    """Carries the draft to the step that publishes it once the human has answered."""


def review_steps():
    @step
    async def write_draft(ctx, ev):
        draft = Draft(title=f"Notes on {ev.topic}", body=f"Everything you need to know about {ev.topic}.")
        ask = Event("travik::InputRequestEvent", request_id=REQUEST_ID, prompt=f"Publish '{draft.title}'?",
                    metadata={"words": len(draft.body.split())})
        # The request pauses the run; the review stays queued until the answer comes.
        return [ask, Review(draft=draft)]

    @step(accepts=["Review", "travik::InputResponseEvent"], max_concurrency=1)
    def publish(ctx, ev):
        if ev.event_type == "Review":
            ctx.set("draft", ev.draft)
        else:
            ctx.set("answer", ev.response)
        draft, answer = ctx.get("draft"), ctx.get("answer")
        if draft is None or answer is None:
            return None
        verdict = "published" if answer["approved"] else "rejected"
        return StopEvent(result=f"'{draft.title}' {verdict} by {answer['reviewer']}")

    return [write_draft, publish]


async def wait_for_input_request(handler):
    """The engine's routing record on the event stream says the run has taken up the request and paused."""
    async for event in handler.stream_events():
        record = event.to_dict() if event.event_type == "travik::lifecycle" else {}
        if record.get("event_type") == "travik::InputRequestEvent":
            return


async def main():
    handler = await Workflow("review", review_steps()).run(topic="workflows")
    await asyncio.wait_for(wait_for_input_request(handler), 5)

    snapshot_json = await handler.snapshot()
    await handler.abort()  # the process could stop here and resume tomorrow from the stored text
    snapshot = WorkflowSnapshot.from_json(snapshot_json)
    request = snapshot.metadata()["__input_request"]
    print(f"paused: {snapshot!r}")
    print(f"asking the human: {request['prompt']} ({request['metadata']['words']} words)")

    resumed = await Workflow.resume(snapshot_json, review_steps())
    await resumed.respond_to_input(REQUEST_ID, {"approved": True, "reviewer": "Ada"})
    result = await asyncio.wait_for(resumed.result(), 5)
    print(f"result: {result.result}")


if __name__ == "__main__":
    asyncio.run(main())
