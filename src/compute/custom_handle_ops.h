#pragma once
// The thirteen typed media operations of a custom provider handle. Each one with a role (all but list_voices and
// delete_voice) first applies the handle's defaults for that role (compute/role_defaults.h), then calls the host's
// operation of the same name and returns what it answers, unchanged. A failing role hook or read-back ends the
// call with that error and the host is not called.
//
// Free functions beside the media records, since the handle itself sits a floor below them. Each takes the handle
// by shared reference and holds it for the call; any number may run at once.

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "compute/requests.h"
#include "compute/results.h"
#include "llm/custom/custom_provider_handle.h"
#include "llm/error.h"

namespace travik::compute::handle_ops {

using Handle = std::shared_ptr<llm::custom::CustomProviderHandle>;

asio::awaitable<llm::LlmResult<AudioResult>> text_to_speech(Handle handle, SpeechRequest request);
asio::awaitable<llm::LlmResult<AudioResult>> generate_music(Handle handle, MusicRequest request);
asio::awaitable<llm::LlmResult<AudioResult>> generate_sfx(Handle handle, MusicRequest request);
asio::awaitable<llm::LlmResult<VoiceHandle>> clone_voice(Handle handle, VoiceCloneRequest request);
asio::awaitable<llm::LlmResult<std::vector<VoiceHandle>>> list_voices(Handle handle);
asio::awaitable<llm::LlmResult<void>> delete_voice(Handle handle, VoiceHandle voice);
asio::awaitable<llm::LlmResult<ImageResult>> generate_image(Handle handle, ImageRequest request);
asio::awaitable<llm::LlmResult<ImageResult>> upscale_image(Handle handle, UpscaleRequest request);
asio::awaitable<llm::LlmResult<ImageResult>> remove_background(Handle handle, BackgroundRemovalRequest request);
asio::awaitable<llm::LlmResult<VideoResult>> text_to_video(Handle handle, VideoRequest request);
asio::awaitable<llm::LlmResult<VideoResult>> image_to_video(Handle handle, VideoRequest request);
asio::awaitable<llm::LlmResult<TranscriptionResult>> transcribe(Handle handle, TranscriptionRequest request);
asio::awaitable<llm::LlmResult<ThreeDResult>> generate_3d(Handle handle, ThreeDRequest request);

}  // namespace travik::compute::handle_ops
