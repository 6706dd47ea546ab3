#pragma once
// The records of a text-to-speech call: what a speech provider is asked for, and the audio it gives back. They
// are also two of the typed compute records (compute/requests.h, compute/results.h name them there) and follow
// their JSON rules.

#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/media_output.h"
#include "llm/usage.h"

namespace travik::llm {

struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> voice_url;  // a reference voice, for services that clone one
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> model;
  BoxedJson parameters;  // provider-specific extras; null when none

  friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
  static const json::RecordSpec& json_spec();
};

struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;  // US dollars
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  BoxedJson metadata;

  friend bool operator==(const AudioResult&, const AudioResult&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm
