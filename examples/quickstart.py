"""A first look at travik without network access."""
import travik

print(f"travik {travik.__version__}: {len(travik.__all__)} names exported")

# Provider API-key variables, in the order keys are looked up.
for provider, variable in travik.PROVIDER_ENV_VARS[:3]:
    print(f"  {provider:10} <- ${variable}")

# Library errors arrive as classes of one exception tree.
print("TimeoutError is travik's own:", travik.TimeoutError.__name__,
      "->", travik.TimeoutError.__mro__[1].__name__)

# The tail text of a provider HTTP error, as it appears in messages.
print(travik.format_provider_http_tail('{"error": "overloaded"}', request_id="req_42"))

if hasattr(travik, "lookup_pricing"):
    price = travik.lookup_pricing("openai/gpt-4o-2024-08-06")
    print("gpt-4o price:", price)
    travik.register_pricing("my-model", travik.ModelPricing(input_per_million=1.0, output_per_million=2.0))
    print("my-model price:", travik.lookup_pricing("vendor/My-Model"))
