// The typed operations of a custom provider handle: role defaults, then the host.
#include "compute/custom_handle_ops.h"

#include <optional>
#include <utility>

#include "compute/custom_media.h"
#include "compute/role_defaults.h"

namespace travik::compute::handle_ops {

namespace {

using llm::LlmResult;
using Media = CustomMediaOperations;

// A pointer to one optional member of MediaRoleDefaults. Passing the slot as data lets one
// function template serve all the roles, and the member's type fixes which Defaults type is
// applied.
template <class Defaults>
using Slot = std::optional<Defaults> MediaRoleDefaults::*;

// A pointer to a CustomMediaOperations member. Those members are virtual, so a call through this
// pointer still reaches the host's override.
template <class Result, class Request>
using Operation = asio::awaitable<LlmResult<Result>> (Media::*)(Request);

// The role's defaults of `handle`, or null when its slot (or the whole set) is empty or holds no hook.
template <class Defaults>
const Defaults* role_of(const llm::custom::CustomProviderHandle& handle, Slot<Defaults> slot) {
  // The handle exposes its defaults through a base type, so the cast recovers the media set. A
  // null pointer and an object of another type both give null here, and both mean "no defaults".
  const auto* slots = dynamic_cast<const MediaRoleDefaults*>(handle.media_defaults().get());
  if (slots == nullptr) return nullptr;
  const std::optional<Defaults>& held = slots->*slot;
  // The result borrows from the set the handle holds and owns nothing, so the handle has to stay
  // alive while it is used.
  return held && !held->empty() ? &*held : nullptr;
}

// Shared path of the operations that have a role. The parameters are taken by value because this
// is a coroutine: they live in its frame, so `handle` keeps the defaults alive and `request` stays
// valid across the suspensions below. References would dangle once the calling wrapper had
// returned.
template <class Defaults, class Result, class Request>
asio::awaitable<LlmResult<Result>> run_role(Handle handle, Slot<Defaults> slot, Operation<Result, Request> operation,
                                            Request request) {
  std::shared_ptr<Media> media = media_operations(handle->host());
  if (const Defaults* defaults = role_of(*handle, slot)) {
    // The request is passed as an lvalue here and moved out afterwards, so the hook has to finish
    // before the host call takes the request.
    auto applied = co_await defaults->apply(request);
    if (!applied) co_return travik::fail(std::move(applied.error()));
  }
  co_return co_await ((*media).*operation)(std::move(request));
}

}  // namespace

// This wrapper and the others built on run_role are plain functions, not coroutines: they move
// their arguments into run_role's frame and hand back its awaitable, which starts when awaited.
asio::awaitable<LlmResult<AudioResult>> text_to_speech(Handle handle, SpeechRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::speech_defaults, &Media::text_to_speech, std::move(request));
}
asio::awaitable<LlmResult<AudioResult>> generate_music(Handle handle, MusicRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::music_defaults, &Media::generate_music, std::move(request));
}
// Sound effects take a MusicRequest and share the music slot, so a change to the music defaults
// affects both operations.
asio::awaitable<LlmResult<AudioResult>> generate_sfx(Handle handle, MusicRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::music_defaults, &Media::generate_sfx, std::move(request));
}
asio::awaitable<LlmResult<VoiceHandle>> clone_voice(Handle handle, VoiceCloneRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::voice_cloning_defaults, &Media::clone_voice,
                  std::move(request));
}
// No role belongs to listing voices, so this goes straight to the host. The local `media` keeps
// the operations object alive until the awaited call ends.
asio::awaitable<LlmResult<std::vector<VoiceHandle>>> list_voices(Handle handle) {
  std::shared_ptr<Media> media = media_operations(handle->host());
  co_return co_await media->list_voices();
}
asio::awaitable<LlmResult<void>> delete_voice(Handle handle, VoiceHandle voice) {
  std::shared_ptr<Media> media = media_operations(handle->host());
  co_return co_await media->delete_voice(std::move(voice));
}
asio::awaitable<LlmResult<ImageResult>> generate_image(Handle handle, ImageRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::image_defaults, &Media::generate_image, std::move(request));
}
asio::awaitable<LlmResult<ImageResult>> upscale_image(Handle handle, UpscaleRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::upscale_defaults, &Media::upscale_image, std::move(request));
}
asio::awaitable<LlmResult<ImageResult>> remove_background(Handle handle, BackgroundRemovalRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::background_removal_defaults, &Media::remove_background,
                  std::move(request));
}
asio::awaitable<LlmResult<VideoResult>> text_to_video(Handle handle, VideoRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::video_defaults, &Media::text_to_video, std::move(request));
}
// Uses the same video slot as text_to_video; the two differ in the host operation they call.
asio::awaitable<LlmResult<VideoResult>> image_to_video(Handle handle, VideoRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::video_defaults, &Media::image_to_video, std::move(request));
}
asio::awaitable<LlmResult<TranscriptionResult>> transcribe(Handle handle, TranscriptionRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::transcription_defaults, &Media::transcribe,
                  std::move(request));
}
asio::awaitable<LlmResult<ThreeDResult>> generate_3d(Handle handle, ThreeDRequest request) {
  return run_role(std::move(handle), &MediaRoleDefaults::three_d_defaults, &Media::generate_3d, std::move(request));
}

}  // namespace travik::compute::handle_ops
