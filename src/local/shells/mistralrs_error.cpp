/*
 * Builds the message for an error from its kind and stored text. EngineNotAvailable has a fixed
 * message and ignores the text.
 */
#include "local/shells/mistralrs_error.h"

#include <fmt/format.h>

namespace travik::local::shells {

std::string MistralRsError::display() const {
  switch (kind_) {
    case Kind::InvalidOptions: return fmt::format("mistral.rs invalid options: {}", text_);
    case Kind::Init: return fmt::format("mistral.rs init failed: {}", text_);
    case Kind::Inference: return fmt::format("mistral.rs inference failed: {}", text_);
    case Kind::EngineNotAvailable: return "mistral.rs engine not available: compile with the `engine` feature";
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

}  // namespace travik::local::shells
