#pragma once
// The whisper.cpp backend seen as a compute Transcription provider: `transcribe` takes the request's audio
// through the backend's checks; the job operations are refused, since it transcribes in process.

#include <memory>

#include "compute/transcription.h"
#include "local/shells/whisper_backend.h"

namespace travik::local::shells {

class WhisperTranscription final : public compute::Transcription {
 public:
  explicit WhisperTranscription(std::shared_ptr<WhisperCppBackend> backend) : backend_(std::move(backend)) {}

  std::string provider_id() const override;

  asio::awaitable<llm::LlmResult<compute::TranscriptionResult>> transcribe(
      compute::TranscriptionRequest request) override;

  asio::awaitable<llm::LlmResult<compute::JobHandle>> submit(compute::ComputeRequest request) override;
  asio::awaitable<llm::LlmResult<compute::JobStatus>> status(const compute::JobHandle& job) override;
  asio::awaitable<llm::LlmResult<compute::ComputeResult>> await_completion(compute::JobHandle job) override;
  asio::awaitable<llm::LlmResult<void>> cancel(const compute::JobHandle& job) override;

 private:
  std::shared_ptr<WhisperCppBackend> backend_;
};

}  // namespace travik::local::shells
