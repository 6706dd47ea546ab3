#pragma once
// Reading the outputs of fal's media applications into the typed results: images (and the one image of
// upscalers and background removal), audio clips, videos, 3-D models and transcripts. Each reader takes the
// job's output value and fills the media part; the caller adds timing, cost and metadata.
//
// An image output without images, and a transcription output that is an error answer ({"error": ...} or
// {"detail": ...} without a "text"), are errors rather than empty results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/json/record_fwd.h"
#include "compute/results.h"
#include "llm/error.h"
#include "llm/media_output.h"
#include "llm/speech.h"

namespace travik::compute::fal {

struct FalImage {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> content_type;
  static const json::RecordSpec& json_spec();
};

struct FalImageOutput {
  std::vector<FalImage> images;
  static const json::RecordSpec& json_spec();
};

struct FalUpscaleOutput {
  FalImage image;
  static const json::RecordSpec& json_spec();
};

[[nodiscard]] llm::LlmResult<std::vector<llm::GeneratedImage>> read_image_output(const Json& output);
[[nodiscard]] llm::LlmResult<llm::GeneratedImage> read_upscale_output(const Json& output);
[[nodiscard]] llm::LlmResult<llm::GeneratedImage> read_background_output(const Json& output);
[[nodiscard]] llm::LlmResult<llm::GeneratedAudio> read_audio_output(const Json& output);
[[nodiscard]] llm::LlmResult<llm::GeneratedVideo> read_video_output(const Json& output);
[[nodiscard]] llm::LlmResult<llm::Generated3DModel> read_threed_output(const Json& output);
// Fills text, segments, language and audio_seconds.
[[nodiscard]] llm::LlmResult<TranscriptionResult> read_transcript_output(const Json& output);

}  // namespace travik::compute::fal
