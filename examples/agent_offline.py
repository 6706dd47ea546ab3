"""An agent with two Python tools, offline: the repository's mock OpenAI server on 127.0.0.1 stands in for the
service, answering in the real wire format over real HTTP. The mock is scripted with the replies a model would
give: first two tool calls (one per tool), then the final answer.

    PYTHONPATH=build/dev/python .venv/bin/python examples/agent_offline.py
"""
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from mock_http import MockHttpServer  # noqa: E402

from travik import AgentConfig, ChatMessage, CompletionModel, ProviderOptions, ToolDef, run_agent_with_callback  # noqa: E402

CHAT = "/v1/chat/completions"

PRICES = {"apple": 0.5, "pear": 0.75}


def price(args: dict) -> float:
    """A plain tool: runs on a worker thread of the runtime."""
    return PRICES[args["fruit"]]


async def stock(args: dict) -> dict:
    """An async tool: runs on this program's event loop."""
    await asyncio.sleep(0.01)  # a database or HTTP lookup would go here
    return {"fruit": args["fruit"], "in_stock": 12}


TOOLS = [
    ToolDef(name="price", description="The price of one fruit in dollars.", handler=price,
            parameters={"type": "object", "properties": {"fruit": {"type": "string"}}, "required": ["fruit"]}),
    ToolDef(name="stock", description="How many of a fruit are in stock.", handler=stock,
            parameters={"type": "object", "properties": {"fruit": {"type": "string"}}, "required": ["fruit"]}),
]


async def main(server: MockHttpServer) -> None:
    model = CompletionModel.openai(options=ProviderOptions(api_key="sk-offline", base_url=server.url + "/v1"))

    # What the model answers, in order: both tools called in one turn, then the final text.
    server.add_route(CHAT, build="openai_wire.chat_completion", times=1, args={"tool_calls": [
        {"id": "call_price", "name": "price", "arguments": {"fruit": "pear"}},
        {"id": "call_stock", "name": "stock", "arguments": {"fruit": "pear"}}]})
    server.add_route(CHAT, build="openai_wire.chat_completion", times=1,
                     args={"content": "Pears cost $0.75 each and 12 are in stock."})

    def on_event(event) -> None:  # called on a runtime worker, in event order; what it returns is dropped
        if event.kind == "tool_called":
            print(f"  [{event.iteration}] calls {event.tool_call.name}({event.tool_call.arguments})")
        elif event.kind == "tool_result":
            print(f"  [{event.iteration}] {event.tool_name} -> {event.result}")

    result = await run_agent_with_callback(
        model, [ChatMessage.user("How much is a pear, and do you have any?")], tools=TOOLS,
        config=AgentConfig(system_prompt="You run a fruit stall.", max_iterations=5, no_finish_tool=True),
        callback=on_event)
    print("answer:", result.response.content)
    print(f"iterations: {result.iterations}, messages kept: {len(result.messages)}")


if __name__ == "__main__":
    with MockHttpServer() as mock:
        asyncio.run(main(mock))
