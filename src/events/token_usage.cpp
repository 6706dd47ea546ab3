/*
 * Adds up token counters without wrapping and describes them for text and JSON output. A running
 * total is built by calling add repeatedly and keeping the returned value, since neither operand
 * changes. The field list behind json_spec is built once and then shared, and other records can
 * write their token counters through it. The counters are named separately in the sum, the debug
 * text and the field list, so a new counter has to be added to all three.
 */
#include "events/token_usage.h"

#include <fmt/format.h>

#include <limits>

#include "base/json/record.h"

namespace travik::events {
namespace {

// Unsigned addition wraps modulo 2^32, and a wrapped sum is smaller than either operand. For
// example, 4294967295 + 2 gives 1, which is below `a`, so the maximum is returned; 5 + 0 gives 5,
// which is not below `a`, and stands.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

}  // namespace

TokenUsage TokenUsage::add(const TokenUsage& other) const {
  TokenUsage sum;
  sum.prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
  sum.completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
  // Summed from the two reported totals, not from the counters above, so it may differ from prompt
  // plus completion.
  sum.total_tokens = saturating_add(total_tokens, other.total_tokens);
  sum.reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
  sum.cached_input_tokens = saturating_add(cached_input_tokens, other.cached_input_tokens);
  sum.audio_input_tokens = saturating_add(audio_input_tokens, other.audio_input_tokens);
  sum.audio_output_tokens = saturating_add(audio_output_tokens, other.audio_output_tokens);
  return sum;
}

std::string TokenUsage::debug_text() const {
  return fmt::format(
      "TokenUsage {{ prompt_tokens: {}, completion_tokens: {}, total_tokens: {}, reasoning_tokens: {}, "
      "cached_input_tokens: {}, audio_input_tokens: {}, audio_output_tokens: {} }}",
      prompt_tokens, completion_tokens, total_tokens, reasoning_tokens, cached_input_tokens, audio_input_tokens,
      audio_output_tokens);
}

const json::RecordSpec& TokenUsage::json_spec() {
  using json::field;
  using json::kDefault;
  // Fields without kDefault must be present when an object is read; the four with it fall back to
  // 0.
  static const json::RecordSpec spec("struct TokenUsage",
                                     {
                                         field<&TokenUsage::prompt_tokens>("prompt_tokens"),
                                         field<&TokenUsage::completion_tokens>("completion_tokens"),
                                         field<&TokenUsage::total_tokens>("total_tokens"),
                                         field<&TokenUsage::reasoning_tokens>("reasoning_tokens", kDefault),
                                         field<&TokenUsage::cached_input_tokens>("cached_input_tokens", kDefault),
                                         field<&TokenUsage::audio_input_tokens>("audio_input_tokens", kDefault),
                                         field<&TokenUsage::audio_output_tokens>("audio_output_tokens", kDefault),
                                     });
  return spec;
}

}  // namespace travik::events
