#pragma once
// FinishReason: why generation stopped, normalised across providers. Responses keep the provider's
// raw text; a FinishReason is derived from it on request with from_provider_string.

#include <string>
#include <string_view>

namespace travik::llm {

class FinishReason {
 public:
  // In this order; `other` carries the provider's text, ASCII-lower-cased.
  enum class Kind {
    stop,
    length,
    tool_calls,
    content_filter,
    safety,
    end_turn,
    stop_sequence,
    max_tokens,
    error,
    other
  };

  FinishReason() = default;
  explicit FinishReason(Kind kind) : kind_(kind) {}
  static FinishReason other(std::string text) {
    FinishReason reason(Kind::other);
    reason.other_ = std::move(text);
    return reason;
  }

  // Lower-cases A-Z only (no trimming, no partial matches) and compares the whole text with the
  // known provider words; anything else, the empty text included, is `other`. Never fails.
  static FinishReason from_provider_string(std::string_view text);

  Kind kind() const { return kind_; }
  // "stop", "length", ..., "other".
  std::string_view category_name() const;
  // The category name, or the held text for `other`.
  std::string_view value_text() const;

  friend bool operator==(const FinishReason&, const FinishReason&) = default;

 private:
  Kind kind_ = Kind::stop;
  std::string other_;  // `other` only
};

}  // namespace travik::llm
