// Test hooks for reading records straight from Python values: each returns the record's JSON text
// (None for an absent optional record) or raises ValueError with the reader's error text.
#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/media_output.h"
#include "llm/reasoning.h"
#include "llm/usage.h"
#include "python/convert/py_decoder.h"
#include "python/types/media.h"
#include "python/types/usage.h"
#include "testing_registry.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace travik::testing {
namespace {

namespace nb = nanobind;

// A media object as the library makes it, from the record's JSON text.
template <class Py>
nb::object make_record_from_json(const std::string& text) {
  // The record type is taken from the wrapper's own `record` member, so the parser and the wrapper
  // cannot disagree about it. Text that does not parse raises ValueError before an object is made.
  auto record = json::from_json_text<decltype(Py::record)>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  // The cast needs the Python type for Py to be registered already, which is the module's job and
  // not this extension's.
  return nb::cast(Py{std::move(*record)});
}

// Reading and writing back can each fail, and both failures raise ValueError, so only the message
// tells them apart.
template <class T>
nb::object read_as(nb::handle value) {
  auto read = python::convert::read_py<T>(value);
  if (!read) throw nb::value_error(read.error().display().c_str());
  auto text = json::to_json_text(*read);
  if (!text) throw nb::value_error(text.error().display().c_str());
  // Compares the whole text, so only a value that serializes to a bare null becomes None; an
  // object with a null field, such as {"a":null}, is still returned as text.
  if (*text == "null") return nb::none();
  // Going through c_str() cuts nothing off, since JSON text carries U+0000 as an escape and not as
  // a raw byte.
  return nb::str(text->c_str());
}

Registrar records([](nb::module_& m) {
  m.def("read_citation", [](nb::handle v) { return read_as<llm::Citation>(v); }, nb::arg("value").none());
  m.def(
      "read_reasoning", [](nb::handle v) { return read_as<std::optional<llm::ReasoningTrace>>(v); },
      nb::arg("value").none());
  m.def(
      "read_timing", [](nb::handle v) { return read_as<std::optional<llm::RequestTiming>>(v); },
      nb::arg("value").none());
  m.def("read_usage", [](nb::handle v) { return read_as<std::optional<llm::TokenUsage>>(v); }, nb::arg("value").none());
  // Reads a whole list at once, so a bad element fails the call and no partial list is returned.
  m.def("read_artifacts", [](nb::handle v) { return read_as<std::vector<llm::Artifact>>(v); }, nb::arg("value").none());
  m.def("read_media_output", [](nb::handle v) { return read_as<llm::MediaOutput>(v); }, nb::arg("value").none());
  m.def(
      "read_images", [](nb::handle v) { return read_as<std::vector<llm::GeneratedImage>>(v); },
      nb::arg("value").none());
  m.def("read_audio", [](nb::handle v) { return read_as<llm::GeneratedAudio>(v); }, nb::arg("value").none());
  // A RequestTiming object as the library makes it (the class has no constructor); needs `travik` imported.
  m.def(
      "make_request_timing",
      [](std::optional<std::uint64_t> queue, std::optional<std::uint64_t> execution,
         std::optional<std::uint64_t> total) {
        // The three values are filled in by position and share one type, so swapping two would
        // still compile; keep them in the order of the struct's fields. None arrives as an empty
        // optional, and as there are no defaults the caller must pass all three.
        return nb::cast(python::types::PyRequestTiming{llm::RequestTiming{queue, execution, total}});
      },
      nb::arg("queue_ms").none(), nb::arg("execution_ms").none(), nb::arg("total_ms").none());
  // The kind selects the wrapper, and with it the record type the text is parsed as. The last
  // return has no test of its own: every kind other than the four named above it is parsed as a 3D
  // model.
  m.def("make_media", [](const std::string& kind, const std::string& text) {
    if (kind == "output") return make_record_from_json<python::types::PyMediaOutput>(text);
    if (kind == "image") return make_record_from_json<python::types::PyGeneratedImage>(text);
    if (kind == "video") return make_record_from_json<python::types::PyGeneratedVideo>(text);
    if (kind == "audio") return make_record_from_json<python::types::PyGeneratedAudio>(text);
    return make_record_from_json<python::types::PyGenerated3DModel>(text);
  });
  // Exposes the plain conversion without a record type, so its error texts can be checked apart
  // from those of the record readers.
  m.def(
      "py_value_to_json",
      [](nb::handle v) {
        auto converted = python::convert::py_data_to_json(v);
        if (!converted) throw nb::value_error(converted.error().display().c_str());
        return json::write_json_text(*converted);
      },
      nb::arg("value").none());
});

}  // namespace
}  // namespace travik::testing
