#pragma once
// A tokenizer pipeline read from a tokenizer.json file: added and special tokens, normalizer, pre-tokenizer,
// model (WordPiece, BPE, Unigram), post-processor, truncation, padding and decoder, as the file configures
// them. A loaded tokenizer never changes, so any number of threads may encode and decode with it at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/error.h"
#include "tokenizers/normalized.h"

namespace travik::tokenizers {

// One encoded text (or pair), after truncation, special tokens and padding. All lists have one entry per token;
// offsets are byte ranges in the text the token came from ({0, 0} for special and pad tokens).
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<Span> offsets;
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::uint32_t> attention_mask;

  std::size_t size() const { return ids.size(); }
  // Appends one token of every list.
  void push(std::uint32_t id, std::string token, Span offset, std::uint32_t type_id, bool special);
  void append(const Encoding& other);
};

enum class Side { Right, Left };

struct TruncationParams {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  std::size_t max_length = 512;
  std::size_t stride = 0;
  Strategy strategy = Strategy::LongestFirst;
  Side direction = Side::Right;
};

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // Fixed(n); none: the longest encoding of the batch
  Side direction = Side::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  static TokenizerResult<Tokenizer> from_json_text(std::string_view text);
  static TokenizerResult<Tokenizer> from_file(const std::filesystem::path& path);

  TokenizerResult<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  TokenizerResult<Encoding> encode_pair(std::string_view first, std::string_view second, bool add_special_tokens) const;
  // Encodes each text, then pads the batch as the file asks (to the longest encoding for BatchLongest).
  TokenizerResult<std::vector<Encoding>> encode_batch(std::span<const std::string> texts,
                                                      bool add_special_tokens) const;
  TokenizerResult<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  std::size_t vocab_size() const;  // with the added tokens

  const std::optional<TruncationParams>& truncation() const;
  const std::optional<PaddingParams>& padding() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace travik::tokenizers
