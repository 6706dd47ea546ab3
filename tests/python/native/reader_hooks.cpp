// Test hooks for the readers of records from Python values: each returns "ok: <the record as JSON text>" or
// the reader's error text, so pytest can pin both byte for byte.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/json_record.h"
#include "llm/completion.h"
#include "python/bridge/py_decoder.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace {

using namespace travik;
namespace bridge = travik::python::bridge;

// Reader failures come back as ordinary return values, not exceptions, so a test compares one
// string in either case; the "ok: " prefix is what tells a record from an error text.
template <class T>
std::string read_as(nb::handle value) {
  auto read = bridge::read_py<T>(value);
  if (!read) return read.error().message();
  // Checked only after a successful read: a reader that swallowed a Python exception without
  // clearing it would otherwise look fine here and surface at some unrelated later call.
  if (PyErr_Occurred()) return "error indicator left set";
  return "ok: " + json::to_json_text(*read).value();
}

travik::testing::Registrar reader_hooks([](nb::module_& m) {
  // none() lets a None argument through to the reader, so the test sees the reader's own answer to
  // None and not an argument error from nanobind.
  m.def("read_response", [](nb::handle v) { return read_as<llm::CompletionResponse>(v); }, nb::arg("value").none());
  m.def("read_tool_call", [](nb::handle v) { return read_as<llm::ToolCall>(v); }, nb::arg("value").none());
  m.def("read_citation", [](nb::handle v) { return read_as<llm::Citation>(v); }, nb::arg("value").none());
  m.def("read_reasoning", [](nb::handle v) { return read_as<std::optional<llm::ReasoningTrace>>(v); }, nb::arg("value").none());
  m.def("read_timing", [](nb::handle v) { return read_as<std::optional<llm::RequestTiming>>(v); }, nb::arg("value").none());
  m.def("read_usage", [](nb::handle v) { return read_as<std::optional<llm::TokenUsage>>(v); }, nb::arg("value").none());
  m.def("read_image", [](nb::handle v) { return read_as<llm::GeneratedImage>(v); }, nb::arg("value").none());
  // Stops at the generic conversion to JSON, with no record type involved, so a failure here comes
  // from the value itself and not from a missing or mistyped field.
  m.def("reader_json", [](nb::handle v) -> std::string {
    auto value = bridge::py_value_to_json(v);
    if (!value) return value.error().message();
    return "ok: " + json::write_json_text(*value);
  }, nb::arg("value").none());
});

}  // namespace
