#pragma once
// The provider-agnostic records of one model call: the request every completion model takes and the
// response it gives back. Providers translate a request into their own body and read their answer into a
// response; decorators copy requests whole (one copy per retry or fallback attempt).
//
// JSON, CompletionRequest: {"messages", "tools" (always, [] when empty), then each option only when set:
// "temperature", "max_tokens", "top_p", "response_format", "model", "modalities", "image_config",
// "audio_config"}. Read from an object ("messages" and "tools" required; an option missing or null is
// absent) or from an array of all ten fields. The f32 options are written widened (0.7 is written
// 0.699999988079071); a non-finite one is written as null, so it reads back absent.
//
// JSON, CompletionResponse: read from an object in which only "model" is required (lists empty, options
// absent, metadata null when missing), or from an array of the fields in order that reaches "model".
// Written with every key (an absent option as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/artifact.h"
#include "llm/chat_message.h"
#include "llm/citation.h"
#include "llm/media_output.h"
#include "llm/reasoning.h"
#include "llm/tool.h"
#include "llm/usage.h"

namespace travik::llm {

struct CompletionRequest {
  std::vector<ChatMessage> messages;  // oldest first
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  // JSON schema or response-format hint, carried unchecked. A held value is never JSON null: null
  // reads as absent.
  std::optional<BoxedJson> response_format;
  std::optional<std::string> model;                    // overrides the provider's default model
  std::optional<std::vector<std::string>> modalities;  // ["text"], ["image", "text"], ...
  std::optional<BoxedJson> image_config;               // passed through to image-generating providers
  std::optional<BoxedJson> audio_config;               // passed through to audio-producing providers

  // A request of these messages, no tools and every option absent.
  static CompletionRequest of(std::vector<ChatMessage> messages) {
    CompletionRequest request;
    request.messages = std::move(messages);
    return request;
  }

  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct CompletionResponse {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;  // in the model's order
  std::optional<ReasoningTrace> reasoning;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  std::optional<TokenUsage> usage;
  std::string model;  // as the provider reported it
  // The provider's own text, unchanged; FinishReason::from_provider_string normalises it on request.
  std::optional<std::string> finish_reason;
  std::optional<double> cost;  // US dollars
  std::optional<RequestTiming> timing;
  std::vector<GeneratedImage> images;
  std::vector<GeneratedAudio> audio;
  std::vector<GeneratedVideo> videos;
  BoxedJson metadata;  // provider-specific extra fields; null when none

  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm
