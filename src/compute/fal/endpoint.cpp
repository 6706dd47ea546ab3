/*
 * Maps an endpoint family to its route path, debug text and transport, and derives new endpoints
 * from configured ones. Promotion moves an endpoint to its enterprise form, while
 * effective_endpoint picks a media route for a single request by scanning its messages. These
 * functions return new values and leave the configured endpoint alone, so whoever stores a
 * promoted endpoint must work out its transport again.
 */
#include "compute/fal/endpoint.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "compute/fal/fal_diag.h"

namespace travik::compute::fal {

namespace {

// The suffix goes last, after any modality segment.
std::string with_enterprise(std::string path, bool enterprise) {
  if (enterprise) path += "/enterprise";
  return path;
}

// For example, "vision" with any_llm off and enterprise on gives
// "openrouter/router/vision/enterprise".
std::string modality_path(bool any_llm, std::string_view modality, bool enterprise) {
  return with_enterprise(fmt::format("{}/{}", any_llm ? "fal-ai/any-llm" : "openrouter/router", modality), enterprise);
}

bool message_has_image(const llm::ChatMessage& message) { return !message.content.image_parts().empty(); }

// Content without a part list counts as having no audio; the null test runs before has_audio is
// asked.
bool message_has_audio(const llm::ChatMessage& message) {
  return message.content.parts_value() != nullptr && message.content.has_audio();
}

bool message_has_video(const llm::ChatMessage& message) {
  return message.content.parts_value() != nullptr && message.content.has_video();
}

}  // namespace

// The three OpenAI-compatible routes are fixed strings and ignore both flags.
std::string FalLlmEndpoint::path() const {
  switch (kind) {
    case Kind::OpenAiChat: return "openrouter/router/openai/v1/chat/completions";
    case Kind::OpenAiResponses: return "openrouter/router/openai/v1/responses";
    case Kind::OpenAiEmbeddings: return "openrouter/router/openai/v1/embeddings";
    case Kind::OpenRouter: return with_enterprise("openrouter/router", enterprise);
    case Kind::AnyLlm: return with_enterprise("fal-ai/any-llm", enterprise);
    case Kind::Vision: return modality_path(any_llm, "vision", enterprise);
    case Kind::Audio: return modality_path(any_llm, "audio", enterprise);
    case Kind::Video: return modality_path(any_llm, "video", enterprise);
  }
  // Reached only when `kind` holds a value outside the enumerators, since every case above
  // returns.
  return {};
}

std::string FalLlmEndpoint::debug_name() const {
  switch (kind) {
    case Kind::OpenAiChat: return "OpenAiChat";
    case Kind::OpenAiResponses: return "OpenAiResponses";
    case Kind::OpenAiEmbeddings: return "OpenAiEmbeddings";
    // Doubled braces are fmt's escape for a literal brace, so this prints "OpenRouter {
    // enterprise: true }".
    case Kind::OpenRouter: return fmt::format("OpenRouter {{ enterprise: {} }}", enterprise);
    case Kind::AnyLlm: return fmt::format("AnyLlm {{ enterprise: {} }}", enterprise);
    case Kind::Vision: return fmt::format("Vision {{ any_llm: {}, enterprise: {} }}", any_llm, enterprise);
    case Kind::Audio: return fmt::format("Audio {{ any_llm: {}, enterprise: {} }}", any_llm, enterprise);
    case Kind::Video: return fmt::format("Video {{ any_llm: {}, enterprise: {} }}", any_llm, enterprise);
  }
  return {};
}

FalLlmTransport transport_for(const FalLlmEndpoint& endpoint) {
  return endpoint.openai_compatible() ? FalLlmTransport::Direct : FalLlmTransport::Queue;
}

// Promoting twice gives the same endpoint as promoting once.
FalLlmEndpoint promote_enterprise(const FalLlmEndpoint& endpoint) {
  using Kind = FalLlmEndpoint::Kind;
  switch (endpoint.kind) {
    case Kind::OpenAiChat:
    case Kind::OpenAiResponses:
      TRAVIK_WARN(kDiagTarget,
                  "fal: OpenAI-compat endpoints have no enterprise variant; promoting to AnyLlm{enterprise:true}, body "
                  "format will switch to prompt+system_prompt");
      // The family changes here, and so does the transport: the result is no longer
      // OpenAI-compatible, so transport_for moves from Direct to Queue.
      return FalLlmEndpoint::of(Kind::AnyLlm, true);
    case Kind::OpenAiEmbeddings: return endpoint;
    default: {
      // Copying first keeps `any_llm`, so a Vision, Audio or Video endpoint stays on its own set
      // of routes.
      FalLlmEndpoint promoted = endpoint;
      promoted.enterprise = true;
      return promoted;
    }
  }
}

FalLlmEndpoint effective_endpoint(const FalLlmEndpoint& configured, bool auto_route,
                                  const std::vector<llm::ChatMessage>& messages) {
  using Kind = FalLlmEndpoint::Kind;
  // Families other than these two are returned before the messages are looked at, so a configured
  // Vision endpoint is not rerouted by a video.
  if (!auto_route || (configured.kind != Kind::OpenRouter && configured.kind != Kind::AnyLlm)) return configured;
  bool image = false, audio = false, video = false;
  // The whole conversation counts, not just the last message: an image in an early turn still
  // routes a later text-only turn to Vision.
  for (const llm::ChatMessage& message : messages) {
    image = image || message_has_image(message);
    audio = audio || message_has_audio(message);
    video = video || message_has_video(message);
  }
  const bool any_llm = configured.kind == Kind::AnyLlm;
  // The order of these tests is the precedence. With an image in one message and a video in
  // another, OpenRouter moves to "openrouter/router/video". The enterprise flag and the any-llm
  // choice carry over.
  if (video) return FalLlmEndpoint::of(Kind::Video, configured.enterprise, any_llm);
  if (audio) return FalLlmEndpoint::of(Kind::Audio, configured.enterprise, any_llm);
  if (image) return FalLlmEndpoint::of(Kind::Vision, configured.enterprise, any_llm);
  return configured;
}

}  // namespace travik::compute::fal
