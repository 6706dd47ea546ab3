#pragma once
// CandleLlmError: the error of the tensor-library LLM engine; display() gives its fixed texts.

#include <string>

#include "base/result.h"

namespace travik::local::tensor_llm {

class CandleLlmError {
 public:
  enum class Kind { InvalidOptions, ModelLoad, Inference, EngineNotAvailable };

  static CandleLlmError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  static CandleLlmError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static CandleLlmError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  // For a build that leaves the engine out; nothing in this engine produces it.
  static CandleLlmError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "candle LLM invalid options: {}", "candle LLM model load failed: {}", "candle LLM inference failed: {}",
  // "candle LLM engine not available: compile with the `engine` feature".
  std::string display() const;

 private:
  CandleLlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using CandleResult = Result<T, CandleLlmError>;

}  // namespace travik::local::tensor_llm
