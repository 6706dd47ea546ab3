#pragma once
// CustomMediaOperations: the thirteen typed media operations of a custom provider (speech, music, sound effects,
// voices, transcription, images, upscaling, background removal, video, 3-D). An implementation of
// llm::custom::CustomProvider that offers media also derives from this class and overrides what it supports; an
// operation left alone fails with the Unsupported error "CustomProvider::<operation> not implemented", the text
// every custom provider gives for a capability it lacks.
//
// Kept beside the compute records rather than in the CustomProvider interface itself, which sits below them.
// Held through the provider's shared pointer; called from any thread, any number of calls at once.

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "compute/requests.h"
#include "compute/results.h"
#include "llm/error.h"

namespace travik::llm::custom {
class CustomProvider;
}

namespace travik::compute {

class CustomMediaOperations {
 public:
  virtual ~CustomMediaOperations() = default;

  virtual asio::awaitable<llm::LlmResult<AudioResult>> text_to_speech(SpeechRequest request);
  virtual asio::awaitable<llm::LlmResult<AudioResult>> generate_music(MusicRequest request);
  virtual asio::awaitable<llm::LlmResult<AudioResult>> generate_sfx(MusicRequest request);
  virtual asio::awaitable<llm::LlmResult<VoiceHandle>> clone_voice(VoiceCloneRequest request);
  virtual asio::awaitable<llm::LlmResult<std::vector<VoiceHandle>>> list_voices();
  virtual asio::awaitable<llm::LlmResult<void>> delete_voice(VoiceHandle voice);
  virtual asio::awaitable<llm::LlmResult<ImageResult>> generate_image(ImageRequest request);
  virtual asio::awaitable<llm::LlmResult<ImageResult>> upscale_image(UpscaleRequest request);
  virtual asio::awaitable<llm::LlmResult<ImageResult>> remove_background(BackgroundRemovalRequest request);
  virtual asio::awaitable<llm::LlmResult<VideoResult>> text_to_video(VideoRequest request);
  virtual asio::awaitable<llm::LlmResult<VideoResult>> image_to_video(VideoRequest request);
  virtual asio::awaitable<llm::LlmResult<TranscriptionResult>> transcribe(TranscriptionRequest request);
  virtual asio::awaitable<llm::LlmResult<ThreeDResult>> generate_3d(ThreeDRequest request);
};

// The media operations of `provider`: its own when it offers them, else a shared instance whose every operation
// is unsupported (the OpenAI protocol route, a provider not yet initialised). Never null.
std::shared_ptr<CustomMediaOperations> media_operations(const std::shared_ptr<llm::custom::CustomProvider>& provider);

}  // namespace travik::compute
