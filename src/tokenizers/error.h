#pragma once
// The one error of the tokenizer library: a file that cannot be read as a pipeline, or an input the pipeline
// cannot encode. The engines that load a tokenizer wrap `display()` in their own texts.

#include <string>

#include "base/result.h"

namespace travik::tokenizers {

class TokenizerError {
 public:
  enum class Kind {
    Load,    // the file or its text does not describe a pipeline we can run
    Encode,  // an input this pipeline refuses (a runaway pattern match, an impossible truncation)
    Decode,  // an id outside the vocabulary
  };

  TokenizerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static TokenizerError load(std::string message) { return {Kind::Load, std::move(message)}; }
  static TokenizerError encode(std::string message) { return {Kind::Encode, std::move(message)}; }
  static TokenizerError decode(std::string message) { return {Kind::Decode, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using TokenizerResult = Result<T, TokenizerError>;

}  // namespace travik::tokenizers
