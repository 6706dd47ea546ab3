// A library UsageEvent as a Python UsageEvent, built through the module's classes.
#include "python/decorators/usage_event_object.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

#include "python/convert/py_encoder.h"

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
  convert::PyEncoder out;
  out.begin_object();
  event.write_fields(out);
  out.end_object();
  nb::dict fields = nb::borrow<nb::dict>(out.take());
  fields["modality"] = modality_to_py(module, event.modality);  // the Python class, not its debug text
  return module.attr("UsageEvent")(**fields);
}

}  // namespace travik::python::decorators
