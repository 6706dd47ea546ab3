// Test hooks for the plain-data forms of message records: a record read from JSON text and written straight
// to Python objects (the dicts handed to user code), and the record's own JSON text.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "llm/chat_message.h"
#include "python/convert/py_encoder.h"
#include "python/types/messages.h"
#include "python/types/content.h"
#include "python/types/tools.h"
#include "testing_registry.h"

namespace nb = nanobind;
using namespace travik;

namespace {

template <class T>
nb::object to_py(const std::string& text) {
  auto record = json::from_json_text<T>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  auto written = python::convert::record_to_py(*record);
  if (!written) throw nb::value_error(written.error().display().c_str());
  return *written;
}

template <class Py, class T>
nb::object to_object(const std::string& text) {
  auto record = json::from_json_text<T>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  return nb::cast(Py{std::move(*record)});
}

template <class T>
std::string round_trip(const std::string& text) {
  auto record = json::from_json_text<T>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  auto written = json::to_json_text(*record);
  if (!written) throw nb::value_error(written.error().display().c_str());
  return *written;
}

testing::Registrar messages_hooks([](nb::module_& m) {
  // kind: "parts", "source", "tool_calls", "message"
  m.def("message_record_to_py", [](const std::string& kind, const std::string& text) -> nb::object {
    if (kind == "parts") return to_py<std::vector<llm::ContentPart>>(text);
    if (kind == "source") return to_py<llm::ImageSource>(text);
    if (kind == "tool_calls") return to_py<std::vector<llm::ToolCall>>(text);
    if (kind == "message") return to_py<llm::ChatMessage>(text);
    throw nb::value_error("unknown record kind");
  });
  // A module object around a record read from JSON text, for the variants only the library builds
  // (tool results, provider-file and handle sources, parts payloads); needs `travik` imported.
  // kind: "message", "source", "payload"
  m.def("message_object", [](const std::string& kind, const std::string& text) -> nb::object {
    if (kind == "message") return to_object<python::types::PyChatMessage, llm::ChatMessage>(text);
    if (kind == "source") return to_object<python::types::PyImageSource, llm::ImageSource>(text);
    if (kind == "payload") return to_object<python::types::PyLlmPayload, llm::LlmPayload>(text);
    throw nb::value_error("unknown record kind");
  });
  m.def("message_json_round_trip", [](const std::string& text) { return round_trip<llm::ChatMessage>(text); });
});

}  // namespace
