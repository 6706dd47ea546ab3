#pragma once
// The whisper.cpp transcription engine as this build carries it: its options, their checks and its errors.
// No engine is compiled in, so a provider only validates and holds its options; the transcription
// adapter (whisper_backend.h) answers with EngineNotAvailable once a request passes its checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::local::shells {

// Model sizes, smallest first; the order is the index the Python enum uses.
enum class WhisperModel { Tiny, Base, Small, Medium, LargeV3 };

// "tiny", "base", "small", "medium", "large-v3".
std::string_view display_name(WhisperModel model);

struct WhisperOptions {
  WhisperModel model = WhisperModel::Small;
  std::optional<std::string> device;
  std::optional<std::string> language;  // absent: detected by the engine
  std::optional<bool> diarize;
  std::optional<std::filesystem::path> cache_dir;
};

struct WhisperError {
  enum class Kind { EngineNotAvailable, InvalidOptions, ModelLoad, TranscriptionFailed, Io };
  Kind kind;
  std::string detail;  // empty for EngineNotAvailable; the I/O error's own text for Io

  static WhisperError engine_not_available() { return {Kind::EngineNotAvailable, {}}; }
  static WhisperError invalid_options(std::string text) { return {Kind::InvalidOptions, std::move(text)}; }
  std::string display() const;
};

class WhisperCppProvider {
 public:
  // Checks the options and keeps a copy; touches no file and no model.
  [[nodiscard]] static Result<WhisperCppProvider, WhisperError> from_options(WhisperOptions options);

  const WhisperOptions& options() const { return options_; }

 private:
  explicit WhisperCppProvider(WhisperOptions options) : options_(std::move(options)) {}
  WhisperOptions options_;
};

}  // namespace travik::local::shells
