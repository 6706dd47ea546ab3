/*
 * Turns Piper options into a provider or an error, and renders errors and the text-to-speech
 * refusal as text.
 */
#include "local/shells/piper.h"

namespace travik::local::shells {

std::string PiperError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "piper invalid options: " + detail;
    case Kind::ModelLoad: return "piper model load failed: " + detail;
    case Kind::Synthesis: return "piper synthesis failed: " + detail;
    case Kind::EngineNotAvailable: return "piper engine not available: compile with the `engine` feature";
  }
  // Reached only when kind holds a value outside the four enumerators; the bare detail is then the
  // answer.
  return detail;
}

std::string_view piper_text_to_speech_refusal(bool engine_built) {
  if (!engine_built) return "piper engine not available: build with the `piper/engine` feature";
  return "piper text-to-speech engine is compiled in but the AudioGeneration trait bridge has not been wired yet";
}

Result<PiperProvider, PiperError> PiperProvider::from_options(PiperOptions options) {
  // An absent model_id passes and only a present but empty one is refused, so a provider built
  // here holds either no id or a non-empty one.
  if (options.model_id && options.model_id->empty()) {
    return std::unexpected(PiperError::invalid_options("model_id must not be empty when specified"));
  }
  return PiperProvider(std::move(options));
}

}  // namespace travik::local::shells
