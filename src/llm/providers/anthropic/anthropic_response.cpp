// Reading an Anthropic Messages reply and mapping it onto the provider-agnostic response.
#include "llm/providers/anthropic/anthropic_response.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"

namespace travik::llm::providers::anthropic {
namespace {

constexpr std::string_view kResponseTarget = "travik_llm::providers::anthropic";

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  // max - b cannot wrap, whereas a + b could. With a = 4294967290 and b = 10, a exceeds 4294967285
  // and the result is held at 4294967295.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

// Takes the reply by value because its strings and tool inputs are moved into the result, not
// copied.
CompletionResponse response_to_completion(AnthropicResponse reply) {
  CompletionResponse out;
  std::vector<std::string> texts;
  std::string thinking;
  std::optional<std::string> signature;
  bool redacted = false;
  for (ContentBlock& block : reply.content) {
    if (auto* text = std::get_if<TextBlock>(&block.value())) {
      texts.push_back(std::move(text->text));
    } else if (auto* call = std::get_if<ToolUseBlock>(&block.value())) {
      out.tool_calls.push_back(ToolCall{std::move(call->id), std::move(call->name), std::move(call->input)});
    } else if (auto* thought = std::get_if<ThinkingBlock>(&block.value())) {
      // Several thinking blocks are joined without a separator, and the last signature present
      // wins; a block without one leaves the earlier signature in place.
      thinking.append(thought->thinking);
      if (thought->signature) signature = std::move(thought->signature);
    } else if (std::holds_alternative<RedactedThinkingBlock>(block.value())) {
      // Only the fact of redaction is kept, which is enough to produce a trace even with no
      // readable thinking.
      redacted = true;
    } else if (const auto* unknown = std::get_if<UnknownBlock>(&block.value())) {
      TRAVIK_WARN(kResponseTarget, "skipping Anthropic content block of unknown type",
                  diag::field("type", unknown->type));
    }
  }
  // Content stays unset when the reply has no text block, as with tool calls alone; one empty text
  // block gives an empty string instead.
  if (!texts.empty()) {
    std::string joined;
    for (const std::string& text : texts) joined.append(text);
    out.content = std::move(joined);
  }
  if (!thinking.empty() || redacted) {
    out.reasoning = ReasoningTrace{std::move(thinking), std::move(signature), redacted, std::nullopt};
  }
  // Missing usage stays unset, so it is not mistaken for a count of zero tokens.
  if (reply.usage) {
    TokenUsage usage;
    usage.prompt_tokens = reply.usage->input_tokens;
    usage.completion_tokens = reply.usage->output_tokens;
    usage.total_tokens = saturating_sum(usage.prompt_tokens, usage.completion_tokens);
    out.usage = usage;
  }
  out.finish_reason = std::move(reply.stop_reason);
  out.model = std::move(reply.model);
  return out;
}

LlmResult<CompletionResponse> parse_messages_response(std::string_view body) {
  auto reply = json::from_json_text<AnthropicResponse>(body);
  if (!reply) {
    // The reader's message passes through a serialization error first, just to gain that error's
    // prefix in the final text.
    return std::unexpected(TravikError::completion(
        CompletionErrorKind::invalid_response(TravikError::serialization(reply.error().display()).display())));
  }
  return response_to_completion(std::move(*reply));
}

}  // namespace travik::llm::providers::anthropic
