#pragma once
// The length-based token estimate shared by the chat window and the heuristic counters: bytes of UTF-8 text
// divided by a bytes-per-token ratio, rounded up, with a fixed overhead per message and per list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "llm/counting/message_text.h"

namespace travik::llm::counting {

inline constexpr double kDefaultCharsPerToken = 3.5;
inline constexpr std::uint64_t kEstimatePerMessage = 4;  // role markers and separators of one message
inline constexpr std::uint64_t kEstimatePerList = 3;     // priming of the reply

// ceil(bytes / chars_per_token). A ratio that is zero, negative or not a number never crashes: the quotient
// is clamped to [0, UINT64_MAX] and NaN reads as 0.
std::uint64_t estimate_tokens(std::string_view text, double chars_per_token = kDefaultCharsPerToken);

// The estimate of one message: 4 plus the estimate of its text when it has one.
std::uint64_t estimate_message_tokens(const MessageText& message, double chars_per_token = kDefaultCharsPerToken);

// 3 plus the estimate of every message; an empty list gives 3. Sums saturate at UINT64_MAX.
std::uint64_t estimate_message_list_tokens(std::span<const MessageText> messages,
                                           double chars_per_token = kDefaultCharsPerToken);

// The heuristic counter: the estimate above with its own ratio, answering as TiktokenCounter does.
struct EstimateCounter {
  static constexpr std::uint64_t kDefaultContextSize = 128000;

  std::uint64_t context_size = kDefaultContextSize;
  double chars_per_token = kDefaultCharsPerToken;

  std::uint64_t count_tokens(std::string_view text) const { return estimate_tokens(text, chars_per_token); }
  std::uint64_t count_message_tokens(std::span<const MessageText> messages) const {
    return estimate_message_list_tokens(messages, chars_per_token);
  }
  // context_size minus count_message_tokens, or 0 when the count is larger.
  std::uint64_t remaining_tokens(std::span<const MessageText> messages) const;
  std::uint64_t context_window() const { return context_size; }
};

// The bytes of text that counting reads from the messages: the measure of how long a count takes.
std::size_t counted_bytes(std::span<const MessageText> messages);

// a + b, stopping at UINT64_MAX.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace travik::llm::counting
