#pragma once
// The docstrings of the standalone chat provider classes (remote_chat_classes.cpp): class texts that open with
// the text signature, and the method texts that only AnthropicProvider spells out.

namespace travik::python::providers {

inline constexpr const char* kAnthropicDoc =
    "AnthropicProvider(*, options=None)\n--\n\n"
    "An Anthropic Messages API provider.\n\n"
    "This is the standalone class form of ``CompletionModel.anthropic(...)``: both wrap the same provider, so\n"
    "use whichever reads better.\n\n"
    "Example::\n\n"
    "    from travik import AnthropicProvider, ProviderOptions, ChatMessage\n\n"
    "    provider = AnthropicProvider(options=ProviderOptions(api_key=\"sk-ant-...\"))\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello!\")])";

inline constexpr const char* kAnthropicCompleteDoc =
    "Perform a chat completion.\n\nArgs:\n    messages: A list of ChatMessage objects.\n    options: Optional "
    "[`CompletionOptions`] for sampling parameters,\n        tools, and response format.\n\nReturns:\n    A "
    "CompletionResponse with content, model, tool_calls, usage, etc.";

inline constexpr const char* kAnthropicStreamDoc =
    "Stream a chat completion as an async iterator.\n\nArgs:\n    messages: A list of ChatMessage objects.\n    "
    "options: Optional [`CompletionOptions`] for sampling parameters,\n        tools, and response format.\n\n"
    "Returns:\n    A [`CompletionStream`] that yields chunks via ``async for``.";

inline constexpr const char* kAnthropicRetryDoc =
    "Set the provider-level default retry config.\n\nReturns a new provider sharing the same HTTP client and other\n"
    "settings, with the given retry config applied. Pipeline / workflow /\nstep / call scopes can override this; if "
    "all are unset, this is the\nfallback.";

inline constexpr const char* kAnthropicHttpDoc =
    "Return an opaque handle to the underlying HTTP client.\n\nEscape hatch for power users who need to issue raw "
    "HTTP requests\n(custom headers, endpoints not yet covered by Travik's typed\nsurface, debugging) while reusing "
    "the same connection pool, TLS\nconfig, and timeouts as this provider.";

inline constexpr const char* kGeminiDoc =
    "GeminiProvider(*, options=None)\n--\n\n"
    "A Google Gemini provider.\n\n"
    "The standalone class form of ``CompletionModel.gemini(...)``; both wrap the same provider.\n\n"
    "Example::\n\n"
    "    from travik import GeminiProvider, ProviderOptions, ChatMessage\n\n"
    "    provider = GeminiProvider(options=ProviderOptions(api_key=\"...\"))\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello!\")])";

inline constexpr const char* kAzureDoc =
    "AzureOpenAiProvider(*, options)\n--\n\n"
    "An Azure OpenAI Service provider.\n\n"
    "The standalone class form of ``CompletionModel.azure(...)``. ``resource_name`` and ``deployment_name`` of\n"
    "the AzureOptions are required.\n\n"
    "Example::\n\n"
    "    from travik import AzureOpenAiProvider, AzureOptions\n\n"
    "    provider = AzureOpenAiProvider(options=AzureOptions(\"my-resource\", \"gpt-4o\", api_key=\"...\"))";

inline constexpr const char* kBedrockDoc =
    "BedrockProvider(*, options)\n--\n\n"
    "An AWS Bedrock provider.\n\n"
    "The standalone class form of ``CompletionModel.bedrock(...)``; ``region`` of the BedrockOptions is "
    "required.";

inline constexpr const char* kCompatProviderDoc =
    "OpenAiCompatProvider(*, config)\n--\n\n"
    "A generic OpenAI-compatible chat completion provider.\n\n"
    "For services without a dedicated class; the dedicated classes preconfigure URL and authentication and are\n"
    "preferred for the services they name.\n\n"
    "Example::\n\n"
    "    from travik import OpenAiCompatConfig, OpenAiCompatProvider, ChatMessage\n\n"
    "    config = OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
    "                                api_key=\"\", default_model=\"llama-3.1-8b\")\n"
    "    provider = OpenAiCompatProvider(config=config)\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello!\")])";

inline constexpr const char* kCompatEmbeddingDoc =
    "Build an embedding model sharing this provider's configuration.\n\nArgs:\n    model: The embedding model id "
    "(for example \"text-embedding-3-small\").\n    dimensions: The output dimensionality of the vectors.";

#define PRESET_DOC(Name, Summary, factory) \
  Name "(*, options=None)\n--\n\n" Summary "\n\nThe standalone class form of ``CompletionModel." factory "(...)``."

}  // namespace travik::python::providers
