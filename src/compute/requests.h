#pragma once
// The typed requests of the media operations, one record per kind of job. `parameters` carries extra,
// provider-specific input (an object whose entries a provider merges into its own body; null when none);
// a `model` left absent means the provider's default for that capability.
//
// JSON (what before-request hooks and Python hosts see): one key per field, an absent optional left out,
// `parameters` and the fields with defaults always written, 32-bit floats widened; as a JSON value the keys
// come out in byte order. Reading takes the object form or an array of every field in order (see
// base/json/record.h), naming the record "struct ImageRequest" and so on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/media_source.h"
#include "llm/speech.h"

namespace travik::compute {

struct ImageRequest {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;  // pixels
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_images;
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct UpscaleRequest {
  std::string image_url;
  float scale = 0;  // upscale factor
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const UpscaleRequest&, const UpscaleRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct VideoRequest {
  std::string prompt;
  std::optional<std::string> image_url;  // the source image of image-to-video
  std::optional<float> duration_seconds;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const VideoRequest&, const VideoRequest&) = default;
  static const json::RecordSpec& json_spec();
};

// Speech requests are also what the OpenAI provider's speech call takes, so the record lives with it.
using llm::SpeechRequest;

// Music and sound effects alike.
struct MusicRequest {
  std::string prompt;
  std::optional<float> duration_seconds;
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const MusicRequest&, const MusicRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct TranscriptionRequest {
  std::string audio_url;
  std::optional<llm::MediaSource> audio_source;  // what local backends read instead of the URL
  std::optional<std::string> language;
  bool diarize = false;  // label speakers
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const TranscriptionRequest&, const TranscriptionRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct ThreeDRequest {
  std::string prompt;  // may be empty: an image alone can drive the job
  std::optional<std::string> image_url;
  std::optional<std::string> format;  // the requested output format
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const ThreeDRequest&, const ThreeDRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct BackgroundRemovalRequest {
  std::string image_url;
  std::optional<std::string> model;
  BoxedJson parameters;

  friend bool operator==(const BackgroundRemovalRequest&, const BackgroundRemovalRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct VoiceCloneRequest {
  std::string name;
  std::vector<std::string> reference_urls;  // the audio samples the voice is cloned from
  std::optional<std::string> language;
  std::optional<std::string> description;
  BoxedJson parameters;

  friend bool operator==(const VoiceCloneRequest&, const VoiceCloneRequest&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::compute
