#pragma once
// The answer of a non-streaming Chat Completions call, shared by the OpenAI, Azure OpenAI and
// OpenAI-compatible providers: the records it is read into, the strict reader, and the conversion into the
// provider-agnostic CompletionResponse. The fal provider's OpenAI-chat route reads its own message and
// usage records (Fal* below) from an already-parsed JSON value with the same rules.
//
// Reading rules (every record): keys not listed are skipped whatever their value; a key given twice fails
// with "duplicate field `x`"; a missing required key with "missing field `x`"; a record of the wrong JSON
// kind with "invalid type: ..., expected struct OaiResponse" (each record names itself). A std::optional
// member is absent when its key is missing or null; a list member is empty when its key is missing, and a
// null list is an error ("expected a sequence"), as is a null counter. Counters are unsigned 32-bit
// integers: a negative number, a fraction, an exponent or a value above 4294967295 fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/completion.h"
#include "llm/error.h"

namespace travik::llm::providers::openai_format {

struct OaiFunction {
  std::string name;
  std::string arguments;  // the arguments as JSON text, read only when converting

  friend bool operator==(const OaiFunction&, const OaiFunction&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiToolCall {
  std::string id;
  OaiFunction function;

  friend bool operator==(const OaiToolCall&, const OaiToolCall&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiMessage {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<BoxedJson> citations;  // any JSON values; web-grounded services put sources here

  friend bool operator==(const OaiMessage&, const OaiMessage&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;  // the service's own word

  friend bool operator==(const OaiChoice&, const OaiChoice&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiCompletionTokensDetails {
  std::uint32_t reasoning_tokens = 0;

  friend bool operator==(const OaiCompletionTokensDetails&, const OaiCompletionTokensDetails&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<OaiCompletionTokensDetails> completion_tokens_details;

  friend bool operator==(const OaiUsage&, const OaiUsage&) = default;
  static const json::RecordSpec& json_spec();
};

struct OaiResponse {
  std::string model;  // the name the service reports, not the one requested
  std::vector<OaiChoice> choices;
  std::optional<OaiUsage> usage;

  friend bool operator==(const OaiResponse&, const OaiResponse&) = default;
  static const json::RecordSpec& json_spec();
};

// The fal route's message: no citations.
struct FalOpenAiChatMessage {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<OaiToolCall> tool_calls;

  friend bool operator==(const FalOpenAiChatMessage&, const FalOpenAiChatMessage&) = default;
  static const json::RecordSpec& json_spec();
};

struct FalOpenAiCompletionDetails {
  std::uint32_t reasoning_tokens = 0;

  friend bool operator==(const FalOpenAiCompletionDetails&, const FalOpenAiCompletionDetails&) = default;
  static const json::RecordSpec& json_spec();
};

// Also read under the Responses-style keys "input_tokens" and "output_tokens"; a counter given under both
// of its keys is a duplicate.
struct FalOpenAiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<FalOpenAiCompletionDetails> completion_tokens_details;

  friend bool operator==(const FalOpenAiUsage&, const FalOpenAiUsage&) = default;
  static const json::RecordSpec& json_spec();
};

// Which provider's conversion response_to_completion applies.
enum class ChatProviderKind { OpenAi, Azure, OpenAiCompat };

// Reads a whole response body. Only white space may surround the value ("trailing characters"
// otherwise). Fails with the Serialization kind: the reader's message and " at line L column C".
[[nodiscard]] LlmResult<OaiResponse> parse_chat_response(std::string_view body);

// The CompletionResponse of a parsed answer, from its first choice; the other choices are dropped.
// Fails with Completion / InvalidResponse: carrying the parse error's display text when `parsed` holds
// an error, or "empty choices array". The result has no timing, cost or metadata (the provider adds
// them). Every kind gets content, tool calls (arguments that are not exactly one JSON value become
// null), usage with the reasoning tokens of "completion_tokens_details" (0 without it), and the finish
// reason as sent. Only OpenAiCompat turns "reasoning_content" (else "reasoning") into a reasoning trace
// and "citations" into Citations: OpenAI and Azure define neither key.
[[nodiscard]] LlmResult<CompletionResponse> response_to_completion(LlmResult<OaiResponse> parsed,
                                                                   ChatProviderKind kind);

// The counters of a usage record, with the reasoning tokens of "completion_tokens_details" (0 without it).
[[nodiscard]] TokenUsage to_token_usage(const OaiUsage& usage);

// A tool call's arguments text as JSON: null unless the text is exactly one JSON value (white space
// around it allowed). The fal route shares it.
[[nodiscard]] BoxedJson tool_arguments_from_text(std::string_view text);

// The ToolCalls of a message, in order, arguments read by tool_arguments_from_text.
[[nodiscard]] std::vector<ToolCall> to_tool_calls(const std::vector<OaiToolCall>& calls);

}  // namespace travik::llm::providers::openai_format
