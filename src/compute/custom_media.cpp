// The default bodies of the typed media operations: every one unsupported.
#include "compute/custom_media.h"

#include "llm/custom/custom_provider.h"

namespace travik::compute {

using llm::LlmResult;
using llm::custom::not_implemented;

// The co_return makes this a coroutine, so the error arrives as the awaited result and not as an
// exception at the call. The string has to match the operation's name, since it becomes part of
// the error text. The bodies below follow the same pattern.
asio::awaitable<LlmResult<AudioResult>> CustomMediaOperations::text_to_speech(SpeechRequest) {
  co_return travik::fail(not_implemented("text_to_speech"));
}
asio::awaitable<LlmResult<AudioResult>> CustomMediaOperations::generate_music(MusicRequest) {
  co_return travik::fail(not_implemented("generate_music"));
}
asio::awaitable<LlmResult<AudioResult>> CustomMediaOperations::generate_sfx(MusicRequest) {
  co_return travik::fail(not_implemented("generate_sfx"));
}
asio::awaitable<LlmResult<VoiceHandle>> CustomMediaOperations::clone_voice(VoiceCloneRequest) {
  co_return travik::fail(not_implemented("clone_voice"));
}
// Fails instead of returning an empty list, so a caller can tell a provider without voice support
// from one that has no voices.
asio::awaitable<LlmResult<std::vector<VoiceHandle>>> CustomMediaOperations::list_voices() {
  co_return travik::fail(not_implemented("list_voices"));
}
asio::awaitable<LlmResult<void>> CustomMediaOperations::delete_voice(VoiceHandle) {
  co_return travik::fail(not_implemented("delete_voice"));
}
asio::awaitable<LlmResult<ImageResult>> CustomMediaOperations::generate_image(ImageRequest) {
  co_return travik::fail(not_implemented("generate_image"));
}
asio::awaitable<LlmResult<ImageResult>> CustomMediaOperations::upscale_image(UpscaleRequest) {
  co_return travik::fail(not_implemented("upscale_image"));
}
asio::awaitable<LlmResult<ImageResult>> CustomMediaOperations::remove_background(BackgroundRemovalRequest) {
  co_return travik::fail(not_implemented("remove_background"));
}
asio::awaitable<LlmResult<VideoResult>> CustomMediaOperations::text_to_video(VideoRequest) {
  co_return travik::fail(not_implemented("text_to_video"));
}
asio::awaitable<LlmResult<VideoResult>> CustomMediaOperations::image_to_video(VideoRequest) {
  co_return travik::fail(not_implemented("image_to_video"));
}
asio::awaitable<LlmResult<TranscriptionResult>> CustomMediaOperations::transcribe(TranscriptionRequest) {
  co_return travik::fail(not_implemented("transcribe"));
}
asio::awaitable<LlmResult<ThreeDResult>> CustomMediaOperations::generate_3d(ThreeDRequest) {
  co_return travik::fail(not_implemented("generate_3d"));
}

// Finds the media side of a provider by a cast across its two base classes, which needs the full
// CustomProvider type, hence the include above. The returned pointer shares ownership with
// `provider`. A null provider fails the cast and takes the fallback.
std::shared_ptr<CustomMediaOperations> media_operations(const std::shared_ptr<llm::custom::CustomProvider>& provider) {
  if (auto own = std::dynamic_pointer_cast<CustomMediaOperations>(provider)) return own;
  // Built once, on the first call that needs it, and initialised thread-safely by the language.
  // One instance can serve every such provider because the class has no data members.
  static const auto unsupported = std::make_shared<CustomMediaOperations>();
  return unsupported;
}

}  // namespace travik::compute
