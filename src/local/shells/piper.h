#pragma once
// The Piper text-to-speech engine as this build carries it: options, their check and errors. No engine is
// compiled in (kPiperEngineBuilt); a provider validates and holds its options and never synthesizes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace travik::local::shells {

// Whether the Piper engine is part of this build.
inline constexpr bool kPiperEngineBuilt = false;

struct PiperOptions {
  std::optional<std::string> model_id;  // voice model id, e.g. "en_US-amy-medium"
  std::optional<std::uint32_t> speaker_id;
  std::optional<std::uint32_t> sample_rate;  // Hz
  std::optional<std::filesystem::path> cache_dir;
};

struct PiperError {
  enum class Kind { InvalidOptions, ModelLoad, Synthesis, EngineNotAvailable };
  Kind kind;
  std::string detail;

  static PiperError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  std::string display() const;
};

// What a synthesis call answers: the engine is absent, or present but not yet bridged.
std::string_view piper_text_to_speech_refusal(bool engine_built);

class PiperProvider {
 public:
  // Checks the options and keeps a copy (and the voice id beside it); reads and downloads nothing.
  [[nodiscard]] static Result<PiperProvider, PiperError> from_options(PiperOptions options);

  const std::optional<std::string>& model_id() const { return model_id_; }
  const PiperOptions& options() const { return options_; }

 private:
  explicit PiperProvider(PiperOptions options) : model_id_(options.model_id), options_(std::move(options)) {}
  std::optional<std::string> model_id_;
  PiperOptions options_;
};

}  // namespace travik::local::shells
