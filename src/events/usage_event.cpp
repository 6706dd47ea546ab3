// Modality names and debug form.

#include "events/usage_event.h"

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/record.h"

namespace travik::events {

// The constructor sets only the kind and leaves the label empty, so the label is moved in
// afterwards.
Modality Modality::custom(std::string label) {
  Modality out(Kind::Custom);
  out.label_ = std::move(label);
  return out;
}

std::string_view Modality::name() const {
  switch (kind_) {
    case Kind::Llm: return "Llm";
    case Kind::Embedding: return "Embedding";
    case Kind::ImageGen: return "ImageGen";
    case Kind::AudioTts: return "AudioTts";
    case Kind::AudioStt: return "AudioStt";
    case Kind::Video: return "Video";
    case Kind::ThreeD: return "ThreeD";
    case Kind::BackgroundRemoval: return "BackgroundRemoval";
    case Kind::Custom: return "Custom";
  }
  // Reached only if `kind_` holds a value outside the enumerators. As the switch has no default,
  // compilers can warn when a new kind lacks its case.
  return "Llm";
}

std::optional<std::string> Modality::custom_label() const {
  if (kind_ != Kind::Custom) return std::nullopt;
  return label_;
}

std::string Modality::debug_string() const {
  if (kind_ != Kind::Custom) return std::string(name());
  return "Custom(" + debug_quoted(label_) + ")";
}

// Writes only keys and values, so the caller must have an object open and close it afterwards. The
// order of the calls is the order of the members.
void UsageEvent::write_fields(json::Encoder& out) const {
  out.key("provider");
  out.write_string(provider);
  out.key("model");
  out.write_string(model);
  out.key("modality");
  out.write_string(modality.debug_string());
  // Puts the token counters beside the other members, not in a nested object, so no key here may
  // repeat a name from TokenUsage's field list.
  json::write_record_fields(out, TokenUsage::json_spec(), &tokens);
  out.key("image_count");
  out.write_u64(image_count);
  out.key("audio_seconds");
  out.write_value(Json(audio_seconds));
  out.key("video_seconds");
  out.write_value(Json(video_seconds));
  out.key("cost_usd");
  // The key is already out, so an unknown cost still needs a value: null.
  if (cost_usd) out.write_value(Json(*cost_usd));
  else out.write_null();
  out.key("latency_ms");
  out.write_u64(latency_ms);
  out.key("run_id");
  out.write_string(run_id.to_string());
}

}  // namespace travik::events
