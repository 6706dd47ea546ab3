#pragma once
// Encoding: an exact byte-level BPE encoder for one published OpenAI encoding. Text is cut at special tokens
// (every special token is allowed and counts as one token), each stretch between them is split into pieces by
// the encoding's pattern, and each piece is byte-pair merged by rank.
//
// Immutable once built and safe to share between threads. Load one through load_encoding
// (llm/counting/encoding_registry.h), which builds each encoding once per process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/error.h"
#include "tokenizers/tiktoken/encoding_spec.h"

namespace travik::tokenizers::tiktoken {

class Encoding {
 public:
  // Builds the encoding from its spec and the contents of its rank file. Fails with a Load error whose
  // message says what is wrong with the file or pattern.
  [[nodiscard]] static TokenizerResult<std::shared_ptr<const Encoding>> build(const EncodingSpec& spec,
                                                                              std::string_view rank_file);

  const std::string& name() const;

  // The number of tokens of `text`. Bytes that are not valid UTF-8 are counted as pieces of their own.
  std::uint64_t count_tokens(std::string_view text) const;

  // The token ids of `text`.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

 private:
  struct Impl;
  explicit Encoding(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace travik::tokenizers::tiktoken
