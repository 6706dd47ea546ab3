#pragma once
// WhisperCppBackend: the whisper.cpp provider behind the compute interfaces and LocalModel. It refuses the
// job operations, accepts only audio that is already a local file, and, because no engine is compiled in,
// ends every accepted request and every load with the provider error for "whispercpp" carrying the
// engine-not-available text. Every operation completes without waiting.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "llm/error.h"
#include "llm/local_model.h"
#include "llm/media_source.h"
#include "local/shells/whisper.h"

namespace travik::local::shells {

inline constexpr std::string_view kWhisperProviderId = "whispercpp";

// The fields of a transcription request that decide where the audio comes from.
struct WhisperAudioRequest {
  bool diarize = false;
  std::optional<llm::ImageSource> audio_source;  // takes precedence over audio_url
  std::string audio_url;                         // empty: none
  std::optional<std::string> language;
};

// The local audio path, or the refusal: diarization first, then the source, then the URL.
[[nodiscard]] llm::LlmResult<std::string> whisper_local_audio_path(const WhisperAudioRequest& request);

class WhisperCppBackend : public llm::LocalModel {
 public:
  explicit WhisperCppBackend(WhisperCppProvider provider) : provider_(std::move(provider)) {}

  std::string provider_id() const { return std::string(kWhisperProviderId); }
  const WhisperCppProvider& provider() const { return provider_; }

  // The checks, the start diagnostic, then the engine step, which always fails here.
  asio::awaitable<llm::LlmResult<void>> transcribe_audio(WhisperAudioRequest request);

  asio::awaitable<llm::LlmResult<void>> submit_refusal() const;
  asio::awaitable<llm::LlmResult<void>> job_refusal() const;  // status and await_completion
  asio::awaitable<llm::LlmResult<void>> cancel_refusal() const;

  asio::awaitable<llm::LlmResult<void>> load() override;
  asio::awaitable<llm::LlmResult<void>> unload() override;
  asio::awaitable<bool> is_loaded() override;

 private:
  WhisperCppProvider provider_;
};

// The provider error for "whispercpp" with the engine-not-available text.
llm::TravikError whisper_engine_not_available();

}  // namespace travik::local::shells
