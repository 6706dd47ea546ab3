// Test hooks for the compute records: result, job and voice objects as the library makes them (their classes have
// no constructor), and the JSON value of a typed request object's record. Need `travik` imported.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "python/compute/records.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;
namespace core_compute = travik::compute;

// The caller names the record type, since nothing in the text selects it. Text that does not read
// as that type raises ValueError; otherwise the record is moved into its Python object.
template <class Record>
nb::object make_from_json(const std::string& text) {
  auto record = json::from_json_text<Record>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  return python::compute::into_py(std::move(*record));
}

// The record of a typed request object, written as a JSON value (keys in byte order).
template <class Record>
std::optional<std::string> request_text(nb::handle value) {
  using Py = typename python::bridge::PyOf<Record>::type;
  // nullopt means "some other type" and lets the caller try the next one. A record of the right
  // type that cannot be written throws below instead, so that failure is not mistaken for a
  // mismatch.
  if (!nb::isinstance<Py>(value)) return std::nullopt;
  Json out;
  if (!json::to_json_value(python::compute::request_arg<Record>(value, "request"), out)) {
    throw nb::value_error("request did not write");
  }
  return json::write_json_text(out);
}

Registrar compute_records([](nb::module_& m) {
  // The kind is settled before the text is parsed: "picture" raises "unknown kind" whatever the
  // text is, while "image" with malformed text raises the reader's own error.
  m.def("make_compute_record", [](const std::string& kind, const std::string& text) {
    if (kind == "image") return make_from_json<core_compute::ImageResult>(text);
    if (kind == "video") return make_from_json<core_compute::VideoResult>(text);
    if (kind == "audio") return make_from_json<core_compute::AudioResult>(text);
    if (kind == "three_d") return make_from_json<core_compute::ThreeDResult>(text);
    if (kind == "transcription") return make_from_json<core_compute::TranscriptionResult>(text);
    if (kind == "segment") return make_from_json<core_compute::TranscriptionSegment>(text);
    if (kind == "voice") return make_from_json<core_compute::VoiceHandle>(text);
    throw nb::value_error("unknown kind");
  });
  m.def(
      "make_job_handle",
      [](const std::string& id, const std::string& provider, const std::string& model, std::int64_t seconds,
         std::uint32_t nanos) {
        // seconds is signed and may be negative. nanos is an unsigned 32-bit number, so nanobind
        // refuses -1 with a TypeError before this body runs.
        return python::compute::into_py(core_compute::JobHandle{id, provider, model, WideInstant(seconds, nanos)});
      },
      nb::arg("id"), nb::arg("provider"), nb::arg("model"), nb::arg("seconds"), nb::arg("nanos") = 0);
  m.def(
      "make_compute_result",
      [](const std::string& output, const std::string& metadata, std::optional<double> cost, nb::handle job) {
        core_compute::ComputeResult result;
        // Both arguments must be complete JSON texts, so a plain string needs its own quotes:
        // "done" with the quotes parses, the bare word does not. Json::parse throws on malformed
        // or empty text.
        result.output = Json::parse(output);
        result.metadata = Json::parse(metadata);
        // None arrives as nullopt, which stays distinct from a cost of 0.0.
        result.cost = cost;
        // A fixed duration makes the result repeatable, so tests can compare it exactly.
        result.timing.total_ms = 12;
        // With None, result.job stays as default construction left it.
        if (!job.is_none()) result.job = python::compute::request_arg<core_compute::JobHandle>(job, "job");
        return python::compute::into_py(std::move(result));
      },
      nb::arg("output"), nb::arg("metadata"), nb::arg("cost").none() = nb::none(), nb::arg("job").none() = nb::none());
  m.def(
      "compute_request_json",
      [](nb::handle value) -> std::string {
        // Each line tries one type and falls through on nullopt. An UpscaleRequest, for example,
        // gets nullopt from the first line and its text from the second. A new request type needs
        // a line here, or it ends in the TypeError below.
        if (auto t = request_text<core_compute::ImageRequest>(value)) return *t;
        if (auto t = request_text<core_compute::UpscaleRequest>(value)) return *t;
        if (auto t = request_text<core_compute::VideoRequest>(value)) return *t;
        if (auto t = request_text<llm::SpeechRequest>(value)) return *t;
        if (auto t = request_text<core_compute::MusicRequest>(value)) return *t;
        if (auto t = request_text<core_compute::TranscriptionRequest>(value)) return *t;
        if (auto t = request_text<core_compute::ThreeDRequest>(value)) return *t;
        if (auto t = request_text<core_compute::BackgroundRemovalRequest>(value)) return *t;
        if (auto t = request_text<core_compute::VoiceCloneRequest>(value)) return *t;
        throw nb::type_error("not a request");
      },
      nb::arg("value").none());
});

}  // namespace
}  // namespace travik::testing
