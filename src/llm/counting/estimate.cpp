// The length-based token estimate.
#include "llm/counting/estimate.h"

#include <cmath>

namespace travik::llm::counting {

std::uint64_t estimate_tokens(std::string_view text, double chars_per_token) {
  const double quotient = std::ceil(static_cast<double>(text.size()) / chars_per_token);
  // Converting an out-of-range double to an integer is undefined: clamp first.
  if (!(quotient > 0.0)) return 0;  // also NaN (0 / 0)
  if (quotient >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(quotient);
}

std::uint64_t estimate_message_tokens(const MessageText& message, double chars_per_token) {
  if (!message.text) return kEstimatePerMessage;
  return saturating_add(kEstimatePerMessage, estimate_tokens(*message.text, chars_per_token));
}

std::uint64_t estimate_message_list_tokens(std::span<const MessageText> messages, double chars_per_token) {
  std::uint64_t total = kEstimatePerList;
  for (const auto& message : messages) total = saturating_add(total, estimate_message_tokens(message, chars_per_token));
  return total;
}

}  // namespace travik::llm::counting
