// Module-level constants.
#include <nanobind/nanobind.h>

#include "python/families.h"

namespace nb = nanobind;

namespace travik::python {

namespace {

constexpr std::pair<const char*, const char*> kProviderEnvVars[] = {
    {"openai", "OPENAI_API_KEY"},         {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},         {"azure", "AZURE_OPENAI_API_KEY"},
    {"fal", "FAL_KEY"},                   {"openrouter", "OPENROUTER_API_KEY"},
    {"groq", "GROQ_API_KEY"},             {"together", "TOGETHER_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},       {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},   {"perplexity", "PERPLEXITY_API_KEY"},
    {"xai", "XAI_API_KEY"},               {"cohere", "COHERE_API_KEY"},
    {"bedrock", "AWS_ACCESS_KEY_ID"},
};

}  // namespace

void register_constants(nb::module_& m) {
  m.attr("FINISH_WORKFLOW_TOOL_NAME") = "finish_workflow";
  m.attr("PEER_TOKEN_ENV") = "TRAVIK_PEER_TOKEN";
  m.attr("ENVELOPE_VERSION") = 1;
  nb::list pairs;
  for (const auto& [provider, variable] : kProviderEnvVars) pairs.append(nb::make_tuple(provider, variable));
  m.attr("PROVIDER_ENV_VARS") = pairs;
}

}  // namespace travik::python
