/*
 * Decides whether a transcription request names a local audio file and answers everything else
 * with a refusal. A request first passes through whisper_local_audio_path, whose error goes
 * straight back to the caller; an accepted path is logged and then meets the engine-not-available
 * error. The job operations and load give fixed errors, while unload and is_loaded report an
 * engine that holds nothing. No call changes the backend, so the operations can come in any order.
 */
#include "local/shells/whisper_backend.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "compute/local_transcription_refusals.h"

namespace travik::local::shells {

namespace {

constexpr std::string_view kTarget = "travik_llm::backends::whispercpp";

// Returns the bare std::unexpected rather than a full result, so the same helper serves functions
// whose success type is a string and those whose success type is void.
std::unexpected<llm::TravikError> unsupported(std::string text) {
  return std::unexpected(llm::TravikError::unsupported(std::move(text)));
}

}  // namespace

llm::TravikError whisper_engine_not_available() {
  return llm::TravikError::provider(std::string(kWhisperProviderId), WhisperError::engine_not_available().display());
}

llm::LlmResult<std::string> whisper_local_audio_path(const WhisperAudioRequest& request) {
  if (request.diarize) return unsupported("speaker diarization is not yet supported by the whisper.cpp backend");
  // Once a source is present, each path through this block returns, so audio_url is not consulted
  // even when the source is refused.
  if (request.audio_source) {
    const llm::ImageSource::Value& source = request.audio_source->value();
    if (std::holds_alternative<llm::ImageSource::Url>(source)) {
      return unsupported(
          "whisper.cpp does not support URL audio sources -- provide a local file via "
          "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`");
    }
    if (std::holds_alternative<llm::ImageSource::Base64>(source)) {
      return unsupported(
          "whisper.cpp does not support base64 audio sources -- write the audio to a temporary file and use "
          "`MediaSource::File`");
    }
    // The path is handed back as given; whether the file exists is not tested here.
    if (const auto* file = std::get_if<llm::ImageSource::File>(&source)) return file->path;
    if (const auto* remote = std::get_if<llm::ImageSource::ProviderFile>(&source)) {
      const std::string_view provider = llm::provider_id_name(remote->provider);
      TRAVIK_WARN(kTarget, "whisper.cpp received ProviderFile audio source; cannot fetch remote bytes",
                  diag::field("provider", provider), diag::field("id", remote->id));
      return unsupported(fmt::format(
          "whisper.cpp: ProviderFile audio sources require a content store to materialize bytes; fetch and supply "
          "as Base64 or File first (provider={}, id={})",
          provider, remote->id));
    }
    // The alternatives tested above have all returned, so a Handle is expected here. Should the
    // variant gain another alternative without a branch of its own, std::get would throw
    // std::bad_variant_access.
    const auto& handle = std::get<llm::ImageSource::Handle>(source).handle;
    const std::string_view kind = llm::content_kind_name(handle.kind);
    TRAVIK_WARN(kTarget, "whisper.cpp received ContentHandle audio source; no ContentStore wired here",
                diag::field("handle.id", handle.id), diag::field("handle.kind", kind));
    return unsupported(fmt::format(
        "whisper.cpp: ContentHandle audio sources require a wired ContentStore to materialize bytes (handle.id={}, "
        "handle.kind={})",
        handle.id, kind));
  }
  // Missing audio is a provider error, unlike the unsupported errors above, which mean that audio
  // was named in a form this backend does not take.
  if (request.audio_url.empty()) {
    return std::unexpected(llm::TravikError::provider(
        std::string(kWhisperProviderId), "transcription request has neither `audio_source` nor `audio_url`"));
  }
  // The scheme is compared exactly: "HTTPS://..." is a (strange) local path.
  if (request.audio_url.starts_with("http://") || request.audio_url.starts_with("https://")) {
    return unsupported(
        "whisper.cpp does not support remote URLs -- download the audio first and pass a local path via "
        "`TranscriptionRequest::from_file`");
  }
  return request.audio_url;
}

// The request is taken by value so that the coroutine frame owns it; an asio awaitable starts only
// when awaited, by which time a caller's temporary could be gone.
asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::transcribe_audio(WhisperAudioRequest request) {
  llm::LlmResult<std::string> path = whisper_local_audio_path(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Two separate log calls, so that the lang field is left out altogether when no language was
  // requested.
  if (request.language) {
    TRAVIK_INFO(kTarget, "running whisper.cpp transcription", diag::field("path", *path),
                diag::field("lang", *request.language));
  } else {
    TRAVIK_INFO(kTarget, "running whisper.cpp transcription", diag::field("path", *path));
  }
  // The path is neither opened nor tested: the engine step comes first, and there is no engine.
  co_return std::unexpected(whisper_engine_not_available());
}

// This and the two refusals below always hold an error. WhisperTranscription relies on that when
// it reads error() without a test.
asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::submit_refusal() const {
  co_return unsupported(std::string(compute::kWhisperSubmitRefusal));
}

asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::job_refusal() const {
  co_return unsupported(std::string(compute::kWhisperNoJobQueue));
}

asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::cancel_refusal() const {
  co_return unsupported(std::string(compute::kWhisperCancelRefusal));
}

asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::load() {
  co_return std::unexpected(whisper_engine_not_available());
}

// Succeeds because load never leaves anything behind to release, which also makes it harmless to
// call repeatedly or without a prior load.
asio::awaitable<llm::LlmResult<void>> WhisperCppBackend::unload() { co_return llm::LlmResult<void>{}; }

asio::awaitable<bool> WhisperCppBackend::is_loaded() { co_return false; }

}  // namespace travik::local::shells
