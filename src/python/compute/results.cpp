// The result classes of compute operations (made from library records only), TranscriptionSegment and
// VoiceHandle (the one Python can build: voice operations take it back). `metadata` and a job's `output` come
// from a provider or a Python host, so they are read as plain data: a marker inside stays the dict it is.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/compute/records.h"
#include "python/convert/json_value.h"
#include "python/types/media.h"
#include "python/types/usage.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::compute {

namespace {

// Registers the Python classes that expose finished compute work as read-only attributes. Typed
// members are bound directly, while free-form JSON passes through plain() when it is read.
// common_fields adds what the operation results share, and each class adds its own members around
// it. VoiceHandle also has a constructor, because Python code hands voices back to a provider; its
// metadata therefore needs a conversion in both directions.
constexpr const char* kTimingDoc = "Queue, execution and total time in milliseconds.";
constexpr const char* kCostDoc = "Cost in US dollars, or None when the provider reported none.";
constexpr const char* kMetadataDoc = "Provider-specific details, as plain Python data.";

// The getters call this on each read of metadata or output, so the conversion cost is paid at
// access time and not when the result is wrapped.
nb::object plain(const BoxedJson& value) { return convert::json_to_plain_py(value.get()); }

// timing, cost and metadata, which every result has.
template <class Py>
void common_fields(bridge::RecordClass<Py>& cls) {
  using R = decltype(Py::record);
  // The template keyword is needed because the type of cls depends on Py. A result class can use
  // this function if its record has members named timing, cost and metadata; TranscriptionSegment
  // and VoiceHandle do not call it.
  cls.template field<&R::timing>("timing", kTimingDoc)
      .template field<&R::cost>("cost", kCostDoc)
      .getter("metadata", [](const R& r) { return plain(r.metadata); }, kMetadataDoc);
}

// The job as the dict of its JSON form: keys in byte order, the instant ending in Z.
nb::object job_dict(const core_compute::JobHandle& job) {
  nb::dict out;
  // A Python dict keeps insertion order, so the order of these assignments is the key order
  // callers see. A new key has to be inserted at its sorted place: "name", for example, would go
  // between "model" and "provider".
  out["id"] = bridge::py_str(job.id);
  out["model"] = bridge::py_str(job.model);
  out["provider"] = bridge::py_str(job.provider);
  out["submitted_at"] = bridge::py_str(format_rfc3339(job.submitted_at));
  return out;
}

// Each class has its own block, so R and cls can be reused without clashing. No block calls init,
// which is the difference from VoiceHandle.
void register_media_results(nb::module_& m) {
  {
    using R = core_compute::ImageResult;
    bridge::RecordClass<PyImageResult> cls(m, "ImageResult", "The images of an image generation or upscale.");
    cls.field<&R::images>("images", "The generated images, in order.");
    common_fields(cls);
    // The fixed text keeps the repr short however many images the result holds.
    cls.repr([](const R&) { return std::string("ImageResult(...)"); });
  }
  {
    using R = core_compute::VideoResult;
    bridge::RecordClass<PyVideoResult> cls(m, "VideoResult", "The videos of a video generation.");
    cls.field<&R::videos>("videos", "The generated videos, in order.");
    common_fields(cls);
    cls.repr([](const R&) { return std::string("VideoResult(...)"); });
  }
  {
    using R = core_compute::ThreeDResult;
    bridge::RecordClass<PyThreeDResult> cls(m, "ThreeDResult", "The models of a 3D generation.");
    cls.field<&R::models>("models", "The generated 3D models, in order.");
    common_fields(cls);
    cls.repr([](const R&) { return std::string("ThreeDResult(...)"); });
  }
}

void register_transcription_results(nb::module_& m) {
  {
    using R = core_compute::TranscriptionSegment;
    bridge::RecordClass<PyTranscriptionSegment> cls(m, "TranscriptionSegment", "One timed piece of a transcript.");
    cls.field<&R::text>("text", "The text of the segment.")
        .field<&R::start>("start", "Start time in seconds.")
        .field<&R::end>("end", "End time in seconds.")
        .field<&R::speaker>("speaker", "The speaker label, or None.");
    // The speaker is optional, so it goes through debug_optional, which takes the optional itself;
    // the other members hold a value in every segment.
    cls.repr([](const R& r) {
      return fmt::format("TranscriptionSegment(text={}, start={}, end={}, speaker={})", debug_quoted(r.text),
                         display_float_text(r.start), display_float_text(r.end), debug_optional(r.speaker));
    });
  }
  {
    using R = core_compute::TranscriptionResult;
    bridge::RecordClass<PyTranscriptionResult> cls(m, "TranscriptionResult", "The transcript of an audio file.");
    cls.field<&R::text>("text", "The full transcript.")
        .field<&R::segments>("segments", "The timed segments, in order (empty when the provider gave none).")
        .field<&R::language>("language", "The detected or requested language, or None.");
    common_fields(cls);
    cls.repr([](const R&) { return std::string("TranscriptionResult(...)"); });
  }
}

void register_compute_result(nb::module_& m) {
  using R = core_compute::ComputeResult;
  bridge::RecordClass<PyComputeResult> cls(m, "ComputeResult", "The raw outcome of a compute job.");
  // The job is optional and is tested before it is dereferenced, so a result without one gives
  // None and not an empty dict.
  cls.getter(
         "job", [](const R& r) -> nb::object { return r.job ? job_dict(*r.job) : nb::none(); },
         "The job that produced the result, as a dict, or None.")
      .getter("output", [](const R& r) { return plain(r.output); }, "The job's raw output, as plain Python data.");
  common_fields(cls);
}

// A voice's metadata: None holds an empty object.
BoxedJson metadata_arg(nb::handle value, const char* /*name*/) {
  // VoiceHandle(metadata=None) and a call without metadata both store an empty object, so reading
  // the attribute gives an empty dict and not None. Other values come in through the converter
  // that handles references but are read back through plain(), so the two directions use different
  // rules.
  return value.is_none() ? BoxedJson(Json::object()) : convert::py_to_boxed_json_with_refs(value);
}

void register_voice_handle(nb::module_& m) {
  using R = core_compute::VoiceHandle;
  using Cls = bridge::RecordClass<PyVoiceHandle>;
  Cls cls(m, "VoiceHandle",
          "VoiceHandle(*, id, name, provider, language=None, description=None, metadata=None)\n--\n\n"
          "A cloned voice that a provider keeps: returned by cloning and listing, passed back to delete it.");
  // id, name and provider have no default, so a handle cannot be built without all three. The
  // members pair by position with the arguments below, and metadata_arg takes the sixth, metadata.
  cls.init<&R::id, &R::name, &R::provider, &R::language, &R::description,
           bridge::Converted<&R::metadata, &metadata_arg>{}>(
      nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("provider").none(),
      nb::arg("language").none() = nb::none(), nb::arg("description").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.field<&R::id>("id", "The provider's identifier of the voice.")
      .field<&R::name>("name", "The voice's name.")
      .field<&R::provider>("provider", "The provider that keeps the voice.")
      .field<&R::language>("language", "The voice's language, or None.")
      .field<&R::description>("description", "A description of the voice, or None.")
      .getter("metadata", [](const R& r) { return plain(r.metadata); }, kMetadataDoc);
  cls.repr([](const R& r) {
    // Shows the three required members only; language, description and metadata are left out.
    return fmt::format("VoiceHandle(id={}, name={}, provider={})", debug_quoted(r.id), debug_quoted(r.name),
                       debug_quoted(r.provider));
  });
}

}  // namespace

// Makes all result classes available in the module. A class that is not registered through one of
// these calls cannot be returned to Python.
void register_result_classes(nb::module_& m) {
  register_transcription_results(m);
  register_media_results(m);
  register_compute_result(m);
  register_voice_handle(m);
}

}  // namespace travik::python::compute
