/*
 * Checks whisper.cpp options before a provider may hold them, and gives the model names and error
 * texts that callers show.
 */
#include "local/shells/whisper.h"

#include <array>

namespace travik::local::shells {

std::string_view display_name(WhisperModel model) {
  static constexpr std::array<std::string_view, 5> kNames = {"tiny", "base", "small", "medium", "large-v3"};
  // The enumerator's value is the index, so kNames must keep the order of WhisperModel: LargeV3 is
  // 4 and yields "large-v3". A value outside the enum makes at() throw std::out_of_range.
  return kNames.at(static_cast<std::size_t>(model));
}

std::string WhisperError::display() const {
  switch (kind) {
    case Kind::EngineNotAvailable: return "whisper.cpp engine not available -- build with the `engine` feature";
    case Kind::InvalidOptions: return "whisper.cpp invalid options: " + detail;
    case Kind::ModelLoad: return "whisper.cpp model load failed: " + detail;
    case Kind::TranscriptionFailed: return "whisper.cpp transcription failed: " + detail;
    case Kind::Io: return "whisper.cpp I/O error: " + detail;
  }
  return detail;
}

Result<WhisperCppProvider, WhisperError> WhisperCppProvider::from_options(WhisperOptions options) {
  // The device is tested before the language, so options with both empty report the device. Absent
  // values pass.
  if (options.device && options.device->empty()) {
    return std::unexpected(WhisperError::invalid_options("device must not be empty when specified"));
  }
  if (options.language && options.language->empty()) {
    return std::unexpected(WhisperError::invalid_options("language must not be empty when specified"));
  }
  return WhisperCppProvider(std::move(options));
}

}  // namespace travik::local::shells
