// Modality names and debug form.

#include "events/usage_event.h"

#include "base/debug_text.h"

namespace travik::events {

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

}  // namespace travik::events
