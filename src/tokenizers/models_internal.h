#pragma once
// What the three models share: a vocabulary of token texts and ids, and the readers that build each model.

#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

// A model whose vocabulary is a token → id map, with the reverse table for decoding.
class VocabModel : public Model {
 public:
  std::optional<std::uint32_t> lookup(std::string_view token) const {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(token); }
  std::optional<std::string> id_to_token(std::uint32_t id) const override {
    if (id >= by_id_.size() || by_id_[id] == nullptr) return std::nullopt;
    return *by_id_[id];
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

  // Reads `vocab` as {"token": id, ...}; ids must be unique and below a sane bound.
  TokenizerResult<void> read_vocab_map(const Json& j, std::string_view where);
  // Adds one entry (the Unigram list form); false when the token is already there.
  bool add(std::string token, std::uint32_t id);

 protected:
  Vocab vocab_;
  std::vector<const std::string*> by_id_;
};

TokenizerResult<std::unique_ptr<Model>> read_wordpiece(const Json& j);
TokenizerResult<std::unique_ptr<Model>> read_bpe(const Json& j);
TokenizerResult<std::unique_ptr<Model>> read_unigram(const Json& j);

}  // namespace travik::tokenizers
