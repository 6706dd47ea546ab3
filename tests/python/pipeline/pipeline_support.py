"""Small workflows that pipeline tests (and the fresh-interpreter resume script) build pipelines from."""

import asyncio

from travik import StartEvent, StopEvent, UsageEvent, Workflow, step


def tag(name):
    """Stops with {"stage": name, "input": <its input>}: shows order and what each stage received."""

    @step
    async def run(ctx, ev: StartEvent):
        return StopEvent(result={"stage": name, "input": ev.to_dict()})

    return Workflow(name, [run])


def const(name, value):
    @step
    async def run(ctx, ev: StartEvent):
        return StopEvent(result=value)

    return Workflow(name, [run])


def add_one(name):
    """Input {"n": k} (or a bare number) gives {"n": k + 1}."""

    @step
    async def run(ctx, ev: StartEvent):
        data = ev.to_dict()
        n = data["n"] if isinstance(data, dict) else data
        return StopEvent(result={"n": n + 1})

    return Workflow(name, [run])


def sleepy(name, seconds, value):
    @step
    async def run(ctx, ev: StartEvent):
        await asyncio.sleep(seconds)
        return StopEvent(result=value)

    return Workflow(name, [run])


def failing(name, message="boom"):
    @step
    async def run(ctx, ev: StartEvent):
        raise ValueError(message)

    return Workflow(name, [run])


def gated(name, gate, entered=None):
    """add_one that first sets the asyncio.Event `entered` (when given) and waits for `gate` (set by the test)."""

    @step
    async def run(ctx, ev: StartEvent):
        if entered is not None:
            entered.set()
        await gate.wait()
        data = ev.to_dict()
        return StopEvent(result={"n": data["n"] + 1})

    return Workflow(name, [run])


def pausable_pipeline(gate, entered=None, on_persist=None):
    """Usage before the pause, a skipped stage, a gated stage, then one more: a paused and resumed run of it
    must end as an unpaused one does."""
    from travik import PipelineBuilder, Stage

    builder = (
        PipelineBuilder("resumable")
        .stage(Stage("spend", spending("spend", 5, 0.5)))
        .stage(Stage("skipped", tag("skipped"), condition=lambda state: False))
        .stage(Stage("gated", gated("gated", gate, entered)))
        .stage(Stage("last", add_one("last")))
    )
    if on_persist is not None:
        builder.on_persist_json(on_persist)
    return builder.build()


def spending(name, prompt_tokens, cost_usd):
    """Reports one usage event, then stops with its input."""

    @step
    async def run(ctx, ev: StartEvent):
        ctx.write_event_to_stream(
            UsageEvent(provider="p", model="m", prompt_tokens=prompt_tokens, total_tokens=prompt_tokens,
                       cost_usd=cost_usd))
        return StopEvent(result=ev.to_dict())

    return Workflow(name, [run])
