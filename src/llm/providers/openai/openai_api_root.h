#pragma once
// The public OpenAI API root, the base URL of the OpenAI provider's calls when no other is given.

#include <string_view>

namespace travik::llm::providers {

inline constexpr std::string_view kOpenAiApiRoot = "https://api.openai.com/v1";

}  // namespace travik::llm::providers
