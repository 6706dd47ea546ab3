#pragma once
// The options a fal provider is built from (FalProvider::from_options). Records only: nothing is checked here.

#include <optional>
#include <string>

namespace travik::compute::fal {

// The LLM endpoint families a caller can choose, in declaration order (a member's value is its index).
enum class FalLlmEndpointKind { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm };

struct FalOptions {
  std::optional<std::string> api_key;  // an empty key counts as absent (FAL_KEY is read instead)
  std::optional<std::string> model;
  std::optional<std::string> base_url;  // replaces the queue base URL only
  std::optional<FalLlmEndpointKind> endpoint;
  bool enterprise = false;
  bool auto_route_modality = true;
};

}  // namespace travik::compute::fal
