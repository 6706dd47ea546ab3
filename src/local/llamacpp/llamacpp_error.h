#pragma once
// LlamaCppError: the llama.cpp engine's error. display() gives the texts callers show and wrap.

#include <string>
#include <utility>

#include "base/result.h"

namespace travik::local::llamacpp {

class LlamaCppError {
 public:
  enum class Kind { InvalidOptions, ModelLoad, Inference, EngineNotAvailable };

  static LlamaCppError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  static LlamaCppError model_load(std::string text) { return {Kind::ModelLoad, std::move(text)}; }
  static LlamaCppError inference(std::string text) { return {Kind::Inference, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "llama.cpp invalid options: {}", "llama.cpp model load failed: {}", "llama.cpp inference failed: {}".
  std::string display() const;

 private:
  LlamaCppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using LlamaCppResult = Result<T, LlamaCppError>;

}  // namespace travik::local::llamacpp
