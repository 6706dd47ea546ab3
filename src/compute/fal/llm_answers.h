#pragma once
// The answers of fal's LLM routes and their reading into a CompletionResponse, one reading per endpoint
// family: the OpenAI chat answer, the Responses answer, the prompt applications' {"output", "error"}, and
// the embeddings answer (a completion sent to the embeddings family).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "compute/fal/endpoint.h"
#include "llm/completion.h"
#include "llm/error.h"
#include "llm/providers/openai/openai_format_response.h"

namespace travik::compute::fal {

// Every counter optional; "input_tokens"/"output_tokens" (the Responses route's names) are read as
// "prompt_tokens"/"completion_tokens". Named "struct FalOpenAiUsage" in messages.
struct FalAnswerUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<llm::providers::openai_format::FalOpenAiCompletionDetails> completion_tokens_details;
  static const json::RecordSpec& json_spec();
  // Absent counters read 0; the total is prompt + completion when absent.
  llm::TokenUsage to_token_usage() const;
};

struct FalOpenAiChatChoice {
  llm::providers::openai_format::FalOpenAiChatMessage message;
  std::optional<std::string> finish_reason;
  static const json::RecordSpec& json_spec();
};

struct FalOpenAiChatResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<FalOpenAiChatChoice> choices;
  std::optional<FalAnswerUsage> usage;
  static const json::RecordSpec& json_spec();
};

struct FalOpenAiResponsesResponse {
  std::vector<BoxedJson> output;
  std::optional<FalAnswerUsage> usage;
  static const json::RecordSpec& json_spec();
};

// A prompt application's answer, and the payload of its stream events.
struct FalLlmResponse {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<bool> partial;
  static const json::RecordSpec& json_spec();
};

// The CompletionResponse of an answer of `endpoint`'s family; `model` names it when the answer does not. A
// service error quoting `secret` (the key sent) shows "[REDACTED]" in its place.
[[nodiscard]] llm::LlmResult<llm::CompletionResponse> parse_llm_response(std::string_view model,
                                                                         const FalLlmEndpoint& endpoint,
                                                                         const Json& answer,
                                                                         std::string_view secret = {});

}  // namespace travik::compute::fal
