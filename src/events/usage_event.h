#pragma once
// UsageEvent: what one provider call consumed (tokens, media units, cost, latency). The
// usage-recording decorators build one after each successful call and hand it to a usage emitter;
// run and pipeline handlers add them up into their totals. A plain record passed by value: it is not
// a workflow event and has no event-type name; write_fields gives the members its stream and Python forms
// share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "events/token_usage.h"

namespace travik::json {
class Encoder;
}

namespace travik::events {

// The kind of provider call behind a usage event. Default: Llm.
class Modality {
 public:
  enum class Kind { Llm, Embedding, ImageGen, AudioTts, AudioStt, Video, ThreeD, BackgroundRemoval, Custom };

  Modality() = default;
  // A fixed kind; Kind::Custom gives a custom modality with an empty label.
  Modality(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): a kind stands for its modality
  // A user-defined kind with its label.
  static Modality custom(std::string label);

  Kind kind() const { return kind_; }
  // "Llm", "Embedding", ..., "BackgroundRemoval", or "Custom".
  std::string_view name() const;
  // The label of a Custom modality; none for every other kind.
  std::optional<std::string> custom_label() const;
  // The variant name, or Custom("label") with the label quoted and escaped.
  std::string debug_string() const;

  friend bool operator==(const Modality&, const Modality&) = default;

 private:
  Kind kind_ = Kind::Llm;
  std::string label_;  // Custom only
};

struct UsageEvent {
  std::string provider;  // the provider label of the recording decorator
  std::string model;
  Modality modality;
  TokenUsage tokens;  // the response's counters, as the provider reported them
  std::uint32_t image_count = 0;
  double audio_seconds = 0.0;
  double video_seconds = 0.0;
  std::optional<double> cost_usd;  // US dollars
  std::uint64_t latency_ms = 0;
  Uuid run_id;  // the run the call belongs to; callers without one draw Uuid::new_v4()

  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;

  // The members of an object, in order: provider, model, modality (its debug text), the seven token
  // counters at this level, image_count, audio_seconds, video_seconds, cost_usd (null when unknown),
  // latency_ms, run_id (hyphenated text). Seconds and cost are written as the numbers they are, NaN included.
  void write_fields(json::Encoder& out) const;
};

}  // namespace travik::events
