#pragma once
// MistralRsError: the error of the multimodal chat engine shell. Its texts are the contract a real engine
// behind MistralRsProvider must keep; display() gives them.

#include <string>

#include "base/result.h"

namespace travik::local::shells {

class MistralRsError {
 public:
  enum class Kind { InvalidOptions, Init, Inference, EngineNotAvailable };

  static MistralRsError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  static MistralRsError init(std::string text) { return {Kind::Init, std::move(text)}; }
  static MistralRsError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static MistralRsError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty for EngineNotAvailable

  // "mistral.rs invalid options: {}", "mistral.rs init failed: {}", "mistral.rs inference failed: {}",
  // "mistral.rs engine not available: compile with the `engine` feature".
  std::string display() const;

 private:
  MistralRsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using MistralRsResult = Result<T, MistralRsError>;

}  // namespace travik::local::shells
