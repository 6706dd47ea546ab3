#pragma once
// TiktokenCounter: exact token counts for OpenAI-family models, with the per-message overhead of their chat
// format. Immutable after creation; safe to use from several threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "llm/counting/message_text.h"
#include "llm/error.h"
#include "tokenizers/tiktoken/encoding.h"

namespace travik::llm::counting {

class TiktokenCounter {
 public:
  // The counter for a model name. The encoding comes from the model tables (model_encodings.h) and is loaded
  // once per process (encoding_registry.h), which may read files or download on first use. Fails with an
  // Unsupported error "Unknown model for token counting: {model}: {reason}", the reason being
  // "No tokenizer found for model {model}" when no table entry matches, else why the encoding failed to load.
  [[nodiscard]] static LlmResult<TiktokenCounter> create(std::string_view model);

  // Tokens of the text, every special token allowed (its text counts as that one token).
  std::uint64_t count_tokens(std::string_view text) const;

  // Per message: tokens_per_message, the role name, the text, the tool-call id, and per tool call its name and
  // its arguments' JSON text; plus 3 for the list. Sums saturate at UINT64_MAX.
  std::uint64_t count_message_tokens(std::span<const MessageText> messages) const;

  // context_window minus count_message_tokens, or 0 when the count is larger.
  std::uint64_t remaining_tokens(std::span<const MessageText> messages) const;

  std::uint64_t context_window() const { return context_window_; }
  std::int32_t tokens_per_message() const { return tokens_per_message_; }
  const tokenizers::tiktoken::Encoding& bpe() const { return *bpe_; }

 private:
  TiktokenCounter(std::shared_ptr<const tokenizers::tiktoken::Encoding> bpe, std::uint64_t context_window,
                  std::int32_t tokens_per_message)
      : bpe_(std::move(bpe)), context_window_(context_window), tokens_per_message_(tokens_per_message) {}

  std::shared_ptr<const tokenizers::tiktoken::Encoding> bpe_;
  std::uint64_t context_window_;
  std::int32_t tokens_per_message_;
};

}  // namespace travik::llm::counting
