#pragma once
// Test fixtures of the tensor-library LLM engine: a byte-level BPE tokenizer.json whose ids 0..255 are the bytes,
// and a model that answers each forward pass from a script, recording what it was given.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "local/tensor_llm/quantized_llama.h"
#include "tokenizers/tokenizer.h"
#include "base/json/fwd.h"

namespace travik::local::tensor_llm {

using json = travik::Json;

// GPT-2's byte-to-character table: printable bytes stand for themselves, the rest move up past 255.
inline std::string byte_char(int byte) {
  int code = byte;
  if (!((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255))) {
    int shifted = 0;
    for (int b = 0; b < byte; ++b) {
      if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) ++shifted;
    }
    code = 256 + shifted;
  }
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The tokenizer.json text of a byte-level BPE tokenizer: ids 0..255 are the bytes, then `specials` in order.
inline std::string byte_tokenizer_json(const std::vector<std::string>& specials) {
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
  json added = json::array();
  for (std::size_t i = 0; i < specials.size(); ++i) {
    added.push_back({{"id", 256 + i},
                     {"content", specials[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  json file = {{"version", "1.0"},
               {"added_tokens", added},
               {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
               {"decoder", {{"type", "ByteLevel"}}},
               {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}}};
  return file.dump();
}

inline tokenizers::Tokenizer byte_tokenizer(const std::vector<std::string>& specials) {
  auto tokenizer = tokenizers::Tokenizer::from_json_text(byte_tokenizer_json(specials));
  if (!tokenizer) ADD_FAILURE() << tokenizer.error().display();
  return std::move(*tokenizer);
}

// Answers every pass with logits that put all weight on the next id of `script` (then repeats its last),
// from its start again at every pass at position 0.
class ScriptedLlama final : public QuantizedLlama {
 public:
  struct Pass {
    std::vector<std::uint32_t> tokens;
    std::size_t start;
  };
  ScriptedLlama(std::size_t vocab, std::vector<std::uint32_t> script) : vocab_(vocab), script_(std::move(script)) {}
  std::size_t vocab_size() const override { return vocab_; }
  Result<std::vector<float>, Failure> forward(std::span<const std::uint32_t> tokens, std::size_t start) override {
    passes->push_back({{tokens.begin(), tokens.end()}, start});
    ++*pass_count;
    std::vector<float> logits(vocab_, 0.0F);
    if (start == 0) step_ = 0;  // a new generation restarts the script
    const std::size_t at = std::min(step_++, script_.size() - 1);
    logits[script_[at]] = 100.0F;
    return logits;
  }
  std::shared_ptr<std::vector<Pass>> passes = std::make_shared<std::vector<Pass>>();
  // The same count, readable while the generation runs on another thread.
  std::shared_ptr<std::atomic<std::size_t>> pass_count = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::size_t vocab_;
  std::vector<std::uint32_t> script_;
  std::size_t step_ = 0;
};

}  // namespace travik::local::tensor_llm
