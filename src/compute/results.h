#pragma once
// The typed results of the media operations, the segments of a transcript, and VoiceHandle (a cloned voice a
// provider keeps: returned by cloning and listing, passed back to delete it). Plain values.
//
// Providers written in a host language answer with these records as JSON; they are read by the rules of
// base/json/record.h (object or array form; "struct ImageResult" and so on in messages). `metadata` is required
// (null allowed); `cost` (US dollars) and `usage` are optional; the counters default to zero.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/media_output.h"
#include "llm/speech.h"
#include "llm/usage.h"

namespace travik::compute {

using llm::RequestTiming;
using llm::TokenUsage;

struct ImageResult {
  std::vector<llm::GeneratedImage> images;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  std::uint32_t image_count = 0;  // images produced
  BoxedJson metadata;

  friend bool operator==(const ImageResult&, const ImageResult&) = default;
  static const json::RecordSpec& json_spec();
};

struct VideoResult {
  std::vector<llm::GeneratedVideo> videos;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double video_seconds = 0;  // seconds of video produced
  BoxedJson metadata;

  friend bool operator==(const VideoResult&, const VideoResult&) = default;
  static const json::RecordSpec& json_spec();
};

using llm::AudioResult;  // with the speech records, as SpeechRequest

struct ThreeDResult {
  std::vector<llm::Generated3DModel> models;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  BoxedJson metadata;

  friend bool operator==(const ThreeDResult&, const ThreeDResult&) = default;
  static const json::RecordSpec& json_spec();
};

struct TranscriptionSegment {
  std::string text;
  double start = 0;  // seconds
  double end = 0;
  std::optional<std::string> speaker;

  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
  static const json::RecordSpec& json_spec();
};

struct TranscriptionResult {
  std::string text;  // the full transcript
  std::vector<TranscriptionSegment> segments;
  std::optional<std::string> language;  // detected or requested
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;  // seconds of audio covered
  BoxedJson metadata;

  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
  static const json::RecordSpec& json_spec();
};

struct VoiceHandle {
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> language;
  std::optional<std::string> description;
  BoxedJson metadata;

  friend bool operator==(const VoiceHandle&, const VoiceHandle&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::compute
