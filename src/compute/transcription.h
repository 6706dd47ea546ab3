#pragma once
// Transcription: a ComputeProvider with a typed speech-to-text call. Providers that transcribe
// in-process implement it too and refuse the job operations (see local_transcription_refusals.h).

#include <asio/awaitable.hpp>

#include "compute/compute_provider.h"

namespace travik::compute {

template <class Records>
class BasicTranscription : public BasicComputeProvider<Records> {
 public:
  virtual asio::awaitable<llm::LlmResult<typename Records::TranscriptionResult>> transcribe(
      typename Records::TranscriptionRequest request) = 0;
};

using Transcription = BasicTranscription<ComputeRecords>;

}  // namespace travik::compute
