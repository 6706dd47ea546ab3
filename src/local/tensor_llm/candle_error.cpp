/*
 * Renders an engine error as one line of text, with the detail added for the kinds that carry one.
 */
#include "local/tensor_llm/candle_error.h"

#include <fmt/format.h>

namespace travik::local::tensor_llm {

std::string CandleLlmError::display() const {
  switch (kind_) {
    case Kind::InvalidOptions: return fmt::format("candle LLM invalid options: {}", text_);
    case Kind::ModelLoad: return fmt::format("candle LLM model load failed: {}", text_);
    case Kind::Inference: return fmt::format("candle LLM inference failed: {}", text_);
    case Kind::EngineNotAvailable: return "candle LLM engine not available: compile with the `engine` feature";
  }
  // Reached only for a value outside the enum; the text is then empty and text_ is not shown.
  return {};
}

}  // namespace travik::local::tensor_llm
