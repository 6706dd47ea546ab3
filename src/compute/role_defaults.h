#pragma once
// The nine media role-defaults records and the handle slots that hold them. Each record carries `base` (whose
// before_request hook sees the request's JSON form under the role's method name) and an optional typed hook
// `before`; the method name belongs to the role, so sound effects share "generate_music" and image-to-video shares
// "text_to_video". See llm/custom/role_defaults.h for the algorithm.

#include <optional>

#include "compute/requests.h"
#include "llm/custom/custom_provider_handle.h"
#include "llm/custom/role_defaults.h"

namespace travik::compute {

using llm::custom::RoleProviderDefaults;

using AudioSpeechProviderDefaults = RoleProviderDefaults<SpeechRequest, "text_to_speech">;
using AudioMusicProviderDefaults = RoleProviderDefaults<MusicRequest, "generate_music">;
using VoiceCloningProviderDefaults = RoleProviderDefaults<VoiceCloneRequest, "clone_voice">;
using ImageGenerationProviderDefaults = RoleProviderDefaults<ImageRequest, "generate_image">;
using ImageUpscaleProviderDefaults = RoleProviderDefaults<UpscaleRequest, "upscale_image">;
using VideoProviderDefaults = RoleProviderDefaults<VideoRequest, "text_to_video">;
using TranscriptionProviderDefaults = RoleProviderDefaults<TranscriptionRequest, "transcribe">;
using ThreeDProviderDefaults = RoleProviderDefaults<ThreeDRequest, "generate_3d">;
using BackgroundRemovalProviderDefaults = RoleProviderDefaults<BackgroundRemovalRequest, "remove_background">;

// The role slots of a custom provider handle (CustomProviderHandle::with_media_defaults). list_voices and
// delete_voice have none.
struct MediaRoleDefaults final : llm::custom::MediaRoleSlots {
  std::optional<AudioSpeechProviderDefaults> speech_defaults;  // text_to_speech
  std::optional<AudioMusicProviderDefaults> music_defaults;    // generate_music, generate_sfx
  std::optional<VoiceCloningProviderDefaults> voice_cloning_defaults;
  std::optional<ImageGenerationProviderDefaults> image_defaults;
  std::optional<ImageUpscaleProviderDefaults> upscale_defaults;
  std::optional<VideoProviderDefaults> video_defaults;  // text_to_video, image_to_video
  std::optional<TranscriptionProviderDefaults> transcription_defaults;
  std::optional<ThreeDProviderDefaults> three_d_defaults;
  std::optional<BackgroundRemovalProviderDefaults> background_removal_defaults;
};

}  // namespace travik::compute
