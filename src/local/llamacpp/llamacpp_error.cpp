/*
 * Builds an error's display text by putting a prefix chosen by its kind before the stored text;
 * EngineNotAvailable gives a fixed sentence and leaves the stored text out.
 */
#include "local/llamacpp/llamacpp_error.h"

namespace travik::local::llamacpp {

std::string LlamaCppError::display() const {
  switch (kind_) {
    case Kind::InvalidOptions: return "llama.cpp invalid options: " + text_;
    case Kind::ModelLoad: return "llama.cpp model load failed: " + text_;
    case Kind::Inference: return "llama.cpp inference failed: " + text_;
    case Kind::EngineNotAvailable: return "llama.cpp engine not available: compile with the `engine` feature";
  }
  return text_;
}

}  // namespace travik::local::llamacpp
