// A library UsageEvent as a Python UsageEvent, built through the module's classes.
#include "python/decorators/usage_event_object.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

// Modality.llm(), Modality.embedding(), ... or Modality.custom(label): the static constructor of the variant.
nb::object modality_to_py(nb::handle module, const events::Modality& modality) {
  nb::object cls = module.attr("Modality");
  using Kind = events::Modality::Kind;
  switch (modality.kind()) {
    case Kind::Llm: return cls.attr("llm")();
    case Kind::Embedding: return cls.attr("embedding")();
    case Kind::ImageGen: return cls.attr("image_gen")();
    case Kind::AudioTts: return cls.attr("audio_tts")();
    case Kind::AudioStt: return cls.attr("audio_stt")();
    case Kind::Video: return cls.attr("video")();
    case Kind::ThreeD: return cls.attr("three_d")();
    case Kind::BackgroundRemoval: return cls.attr("background_removal")();
    case Kind::Custom: return cls.attr("custom")(modality.custom_label().value_or(std::string()));
  }
  return cls.attr("llm")();
}

}  // namespace

nb::object usage_event_to_py(const events::UsageEvent& event) {
  nb::module_ module = nb::module_::import_("travik");
  nb::dict fields;
  fields["provider"] = event.provider;
  fields["model"] = event.model;
  fields["modality"] = modality_to_py(module, event.modality);
  fields["prompt_tokens"] = event.tokens.prompt_tokens;
  fields["completion_tokens"] = event.tokens.completion_tokens;
  fields["total_tokens"] = event.tokens.total_tokens;
  fields["reasoning_tokens"] = event.tokens.reasoning_tokens;
  fields["cached_input_tokens"] = event.tokens.cached_input_tokens;
  fields["audio_input_tokens"] = event.tokens.audio_input_tokens;
  fields["audio_output_tokens"] = event.tokens.audio_output_tokens;
  fields["image_count"] = event.image_count;
  fields["audio_seconds"] = event.audio_seconds;
  fields["video_seconds"] = event.video_seconds;
  fields["cost_usd"] = event.cost_usd;
  fields["latency_ms"] = event.latency_ms;
  fields["run_id"] = event.run_id.to_string();
  return module.attr("UsageEvent")(**fields);
}

}  // namespace travik::python::decorators
