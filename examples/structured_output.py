"""Structured output into a pydantic model: the model is asked for JSON that follows the model's schema, and the
answer is validated into an instance. OPENAI_API_KEY selects OpenAI; without it, the repository's mock server answers
instead (see offline.py).

    PYTHONPATH=build/dev/python .venv/bin/python examples/structured_output.py
"""
import asyncio

from pydantic import BaseModel, ConfigDict

import offline
from travik import BaseProvider, ChatMessage, CompletionModel, CompletionOptions, ProviderOptions, ResponseFormat


class City(BaseModel):
    # A strict schema lists every field as required and allows no others.
    model_config = ConfigDict(extra="forbid")

    name: str
    country: str
    population: int


async def main() -> None:
    base_url = offline.openai_url('{"name": "Lyon", "country": "France", "population": 522250}',
                                  '{"name": "Porto", "country": "Portugal", "population": 231800}')

    model = CompletionModel.openai(options=ProviderOptions(model="gpt-4o-mini", base_url=base_url))

    # The schema as the request's response format; the answer's text is the JSON.
    city_format = ResponseFormat.json_schema("City", City.model_json_schema())
    response = await model.complete([ChatMessage.user("Describe Lyon.")],
                                    CompletionOptions(response_format=city_format.to_dict()))
    city = City.model_validate_json(response.content)
    print("city:", city)

    # The same in one call: extract() builds the response format and validates the answer.
    city = await BaseProvider(model).extract(City, [ChatMessage.user("Describe Porto.")])
    print("extracted:", city)


if __name__ == "__main__":
    asyncio.run(main())
