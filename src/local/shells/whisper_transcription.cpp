/*
 * Fits the whisper.cpp backend to the compute Transcription interface by translating requests and
 * result types. A transcribe call moves the audio fields into the backend's own request and passes
 * its error on. The job calls ignore their arguments, await the matching backend refusal and
 * rewrap its error in the result type the interface asks for.
 */
#include "local/shells/whisper_transcription.h"

#include "compute/job.h"
#include "compute/requests.h"
#include "compute/results.h"

namespace travik::local::shells {

std::string WhisperTranscription::provider_id() const { return backend_->provider_id(); }

asio::awaitable<llm::LlmResult<compute::TranscriptionResult>> WhisperTranscription::transcribe(
    compute::TranscriptionRequest request) {
  // The initializers are positional and must follow the field order of WhisperAudioRequest:
  // diarize, audio_source, audio_url, language.
  WhisperAudioRequest audio{request.diarize, std::move(request.audio_source), std::move(request.audio_url),
                            std::move(request.language)};
  llm::LlmResult<void> ran = co_await backend_->transcribe_audio(std::move(audio));
  // Without an engine every accepted request ends in the backend's error; nothing else comes back.
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // The backend's success carries no transcript, so there would be nothing to build a
  // TranscriptionResult from; even that case ends in the engine error.
  co_return std::unexpected(whisper_engine_not_available());
}

asio::awaitable<llm::LlmResult<compute::JobHandle>> WhisperTranscription::submit(compute::ComputeRequest) {
  llm::LlmResult<void> refused = co_await backend_->submit_refusal();
  // error() is read without a test because submit_refusal never holds a value.
  co_return std::unexpected(std::move(refused.error()));
}

asio::awaitable<llm::LlmResult<compute::JobStatus>> WhisperTranscription::status(const compute::JobHandle&) {
  llm::LlmResult<void> refused = co_await backend_->job_refusal();
  co_return std::unexpected(std::move(refused.error()));
}

asio::awaitable<llm::LlmResult<compute::ComputeResult>> WhisperTranscription::await_completion(compute::JobHandle) {
  llm::LlmResult<void> refused = co_await backend_->job_refusal();
  co_return std::unexpected(std::move(refused.error()));
}

asio::awaitable<llm::LlmResult<void>> WhisperTranscription::cancel(const compute::JobHandle&) {
  // Both sides have the same result type, so the refusal passes through without being rewrapped.
  co_return co_await backend_->cancel_refusal();
}

}  // namespace travik::local::shells
