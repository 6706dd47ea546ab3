#pragma once
// ChatWindow: a conversation kept inside a token budget. Tokens are estimated from text length (estimate.h);
// when a message pushes the estimate over the budget, the oldest messages that are not system messages are
// removed, possibly the one just added. System messages are never removed, so a window of system messages
// alone may stay over budget.
//
// The window is generic over its message type: `message_text(const Message&)` (found by argument-dependent
// lookup, returning a MessageText or a reference to one) tells it the role and text. Not thread-safe: callers
// serialise access.

#include <cstdint>
#include <utility>
#include <vector>

#include "llm/counting/estimate.h"
#include "llm/counting/message_text.h"

namespace travik::llm::counting {

template <class Message>
class ChatWindow {
 public:
  explicit ChatWindow(std::uint64_t max_tokens, double chars_per_token = kDefaultCharsPerToken)
      : max_tokens_(max_tokens), chars_per_token_(chars_per_token) {}

  // Appends the message, then trims the window back under the budget.
  void add(Message message) {
    const auto& text = message_text(message);
    entries_.push_back({estimate_message_tokens(text, chars_per_token_), text.is_system()});
    messages_.push_back(std::move(message));
    total_ += entries_.back().tokens;
    trim();
  }

  void clear() {
    messages_.clear();
    entries_.clear();
    total_ = 0;
  }

  // Oldest first.
  const std::vector<Message>& messages() const { return messages_; }

  // 3 plus, per message, 4 and the estimate of its text; saturates at UINT64_MAX.
  std::uint64_t token_count() const {
    const unsigned __int128 count = total_ + kEstimatePerList;
    return count > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(count);
  }

  std::uint64_t remaining_tokens() const {
    const auto count = token_count();
    return count > max_tokens_ ? 0 : max_tokens_ - count;
  }

  std::uint64_t max_tokens() const { return max_tokens_; }
  double chars_per_token() const { return chars_per_token_; }

 private:
  struct Entry {
    std::uint64_t tokens;  // the message's estimate, computed once when it is added
    bool is_system;
  };

  // Marks the oldest non-system messages until the estimate fits, then removes them in one pass, so a large
  // trim costs one walk of the window rather than one per removed message.
  void trim() {
    if (token_count() <= max_tokens_) return;
    std::vector<bool> drop(entries_.size(), false);
    bool any = false;
    for (std::size_t idx = 0; idx < entries_.size() && token_count() > max_tokens_; ++idx) {
      if (entries_[idx].is_system) continue;
      drop[idx] = true;
      any = true;
      total_ -= entries_[idx].tokens;
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
      if (drop[idx]) continue;
      if (kept != idx) {
        messages_[kept] = std::move(messages_[idx]);
        entries_[kept] = entries_[idx];
      }
      ++kept;
    }
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(kept), messages_.end());
    entries_.resize(kept);
  }

  std::vector<Message> messages_;
  std::vector<Entry> entries_;   // parallel to messages_
  unsigned __int128 total_ = 0;  // sum of the entries' estimates; wide enough never to wrap
  std::uint64_t max_tokens_;
  double chars_per_token_;
};

}  // namespace travik::llm::counting
