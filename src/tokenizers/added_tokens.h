#pragma once
// The added tokens of a tokenizer.json file: texts matched whole in the input before the model sees it
// (special tokens among them), with the options that widen or restrict a match.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/fwd.h"
#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  static TokenizerResult<AddedVocabulary> read(const Json& list);

  const AddedToken* by_id(std::uint32_t id) const;
  const AddedToken* by_content(std::string_view content) const;
  std::size_t size() const { return tokens_.size(); }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

  // Cuts the input into pieces: added tokens matched on the raw text, then the normalizer on the rest, then
  // added tokens marked `normalized` matched on the normalized text.
  TokenizerResult<void> split(std::string_view text, const Normalizer* normalizer, std::vector<Split>& out) const;

 private:
  // Finds matches of the tokens whose `normalized` flag equals `normalized`; appends pieces to `out`.
  void split_piece(const NormalizedString& s, bool normalized, std::vector<Split>& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::uint32_t, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_content_;
  // Token indices by first byte, longest first, one table for each value of `normalized`.
  std::vector<std::size_t> first_byte_[2][256];
};

}  // namespace travik::tokenizers
