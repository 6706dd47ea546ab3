#pragma once
// The environment variable that holds each provider's API key.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "llm/error.h"

namespace travik::llm::providers {

// Provider name and key variable, in the order they are listed to users.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kProviderEnvVars = {{
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"azure", "AZURE_OPENAI_API_KEY"},
    {"fal", "FAL_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"bedrock", "AWS_ACCESS_KEY_ID"},
}};

// The key variable of a provider name (exact, case-sensitive), or nothing for an unknown name.
constexpr std::optional<std::string_view> env_var_for_provider(std::string_view provider) {
  for (const auto& [name, variable] : kProviderEnvVars) {
    if (name == provider) return variable;
  }
  return std::nullopt;
}

// The API key for a provider: `explicit_key` when it holds at least one character (unchanged, not trimmed),
// else the provider's key variable when it is set, valid UTF-8 and not empty. Otherwise an Auth error that
// names the variable to set, or says that no variable is known for this provider. The environment is read
// on every call.
[[nodiscard]] LlmResult<std::string> resolve_api_key(std::string_view provider,
                                                     std::optional<std::string_view> explicit_key = std::nullopt);

}  // namespace travik::llm::providers
