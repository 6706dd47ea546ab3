// The length-based token estimate.
#include "llm/counting/estimate.h"

#include <cmath>

namespace travik::llm::counting {

std::uint64_t estimate_tokens(std::string_view text, double chars_per_token) {
  // The size is in bytes, so non-ASCII text weighs more than its character count; at 3.5, 8 bytes
  // give about 2.29, rounded up to 3.
  const double quotient = std::ceil(static_cast<double>(text.size()) / chars_per_token);
  // Converting an out-of-range double to an integer is undefined: clamp first.
  if (!(quotient > 0.0)) return 0;  // also NaN (0 / 0)
  // The literal is 2^64, the first value that does not fit; non-empty text over a ratio of zero
  // gives infinity and ends here.
  if (quotient >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(quotient);
}

std::uint64_t estimate_message_tokens(const MessageText& message, double chars_per_token) {
  if (!message.text) return kEstimatePerMessage;
  return saturating_add(kEstimatePerMessage, estimate_tokens(*message.text, chars_per_token));
}

std::uint64_t estimate_message_list_tokens(std::span<const MessageText> messages, double chars_per_token) {
  // At 3.5, one message with 7 bytes of text gives 3 + 4 + 2 = 9.
  std::uint64_t total = kEstimatePerList;
  for (const auto& message : messages) total = saturating_add(total, estimate_message_tokens(message, chars_per_token));
  return total;
}

std::uint64_t EstimateCounter::remaining_tokens(std::span<const MessageText> messages) const {
  const std::uint64_t count = count_message_tokens(messages);
  // Compared before subtracting, because the unsigned difference would wrap to a huge value.
  return count > context_size ? 0 : context_size - count;
}

std::size_t counted_bytes(std::span<const MessageText> messages) {
  std::size_t total = 0;
  for (const auto& message : messages) {
    // Roles, ids and tool calls are included although the estimate above ignores them;
    // TiktokenCounter encodes them.
    total += message.role.size() + (message.text ? message.text->size() : 0) +
             (message.tool_call_id ? message.tool_call_id->size() : 0);
    for (const auto& call : message.tool_calls) total += call.name.size() + call.arguments_json.size();
  }
  return total;
}

}  // namespace travik::llm::counting
