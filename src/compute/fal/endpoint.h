#pragma once
// fal's LLM endpoint families: the family a provider is configured with, its route path, the enterprise
// promotion and the routing of one request to a modality variant by the media its messages carry.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_message.h"

namespace travik::compute::fal {

struct FalLlmEndpoint {
  // In the family order: the first three are the OpenAI-compatible families, the others prompt families.
  enum class Kind { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm, Vision, Audio, Video };
  Kind kind = Kind::OpenAiChat;
  bool any_llm = false;     // Vision, Audio, Video: the any-llm routes rather than the OpenRouter ones
  bool enterprise = false;  // the prompt families only

  static FalLlmEndpoint of(Kind kind, bool enterprise = false, bool any_llm = false) {
    return {kind, any_llm, enterprise};
  }
  bool openai_compatible() const {
    return kind == Kind::OpenAiChat || kind == Kind::OpenAiResponses || kind == Kind::OpenAiEmbeddings;
  }
  // The route path, without a slash at either end.
  std::string path() const;
  // "OpenAiChat", "AnyLlm { enterprise: true }", "Vision { any_llm: false, enterprise: false }", ...
  std::string debug_name() const;

  friend bool operator==(const FalLlmEndpoint&, const FalLlmEndpoint&) = default;
};

// How completions reach the LLM routes: one direct POST each, or a queued job.
enum class FalLlmTransport { Direct, Queue };

// Direct for the OpenAI-compatible families, else Queue.
FalLlmTransport transport_for(const FalLlmEndpoint& endpoint);

// The enterprise variant of `endpoint` (OpenAiEmbeddings has none and stays; the other OpenAI-compatible
// families become AnyLlm with enterprise, after the promotion warning).
FalLlmEndpoint promote_enterprise(const FalLlmEndpoint& endpoint);

// The family one request uses: OpenRouter and AnyLlm move to Video, Audio or Vision (in that precedence) when
// any message carries such media and `auto_route` is on; every other family stays.
FalLlmEndpoint effective_endpoint(const FalLlmEndpoint& configured, bool auto_route,
                                  const std::vector<llm::ChatMessage>& messages);

}  // namespace travik::compute::fal
