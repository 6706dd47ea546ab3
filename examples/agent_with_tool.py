"""An agent with one tool: the model calls the tool, reads its result and answers. OPENAI_API_KEY selects OpenAI;
without it, the repository's mock server answers instead, first with the tool call, then with the answer (see
offline.py).

    PYTHONPATH=build/dev/python .venv/bin/python examples/agent_with_tool.py
"""
import asyncio

import offline
from travik import ChatMessage, CompletionModel, ProviderOptions, ToolDef, run_agent

TEMPERATURES = {"oslo": 4, "lisbon": 19}


def weather(args: dict) -> dict:
    """The tool: its arguments follow the parameters schema below; what it returns goes back to the model."""
    return {"city": args["city"], "celsius": TEMPERATURES.get(args["city"].lower())}


WEATHER = ToolDef(name="weather", description="Today's temperature in a city, in degrees Celsius.", handler=weather,
                  parameters={"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})


async def main() -> None:
    base_url = offline.openai_url({"tool_calls": [{"name": "weather", "arguments": {"city": "Lisbon"}}]},
                                  "It is 19 °C in Lisbon today.")

    model = CompletionModel.openai(options=ProviderOptions(model="gpt-4o-mini", base_url=base_url))
    result = await run_agent(model, [ChatMessage.user("How warm is it in Lisbon?")], tools=[WEATHER],
                             system_prompt="Answer with the weather tool.", max_iterations=5)
    print("answer:", result.response.content)
    print("iterations:", result.iterations)


if __name__ == "__main__":
    asyncio.run(main())
