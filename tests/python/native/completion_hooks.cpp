// Test hooks for completion requests, responses and stream chunks: records made from JSON text as the library
// would make them, the dict forms handed to Python code, and the response reader's outcome as text.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/json/record.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/types/completion_dicts.h"
#include "python/bridge/instance.h"
#include "python/convert/py_decoder.h"
#include "python/types/tools.h"
#include "python/types/completion.h"
#include "python/types/completion_request.h"
#include "python/types/stream.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

using python::types::PyCompletionRequest;
using python::types::PyCompletionResponse;
using python::types::PyStreamChunk;

// A stream chunk written as test input: the record has no JSON form of its own.
struct ChunkInput {
  // The table is a function-local static, so it is built on the first call and the returned
  // reference stays good afterwards. A member without an entry here could not be set from the
  // test's JSON text.
  static const json::RecordSpec& json_spec() {
    using json::field;
    using json::kDefault;
    static const json::RecordSpec spec("struct StreamChunk",
                                       {
                                           field<&ChunkInput::delta>("delta", kDefault),
                                           field<&ChunkInput::tool_calls>("tool_calls", kDefault),
                                           field<&ChunkInput::finish_reason>("finish_reason", kDefault),
                                           field<&ChunkInput::reasoning_delta>("reasoning_delta", kDefault),
                                           field<&ChunkInput::citations>("citations", kDefault),
                                           field<&ChunkInput::artifacts>("artifacts", kDefault),
                                       });
    return spec;
  }
  // An optional keeps missing text apart from empty text: nullopt and "" are different values, and
  // chunk_dict passes either one on to the chunk as it is.
  std::optional<std::string> delta;
  std::vector<llm::ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> reasoning_delta;
  std::vector<llm::Citation> citations;
  std::vector<llm::Artifact> artifacts;
};

// Turns the reader's error into a ValueError with its text. The exception copies the message, so
// the temporary string from display() may end with the statement.
template <class T>
T parse(const std::string& text) {
  auto record = json::from_json_text<T>(text);
  if (!record) throw nb::value_error(record.error().display().c_str());
  return std::move(*record);
}

// A refusal comes back as the reader's bare message instead of an exception, so a test compares
// both outcomes as strings. After "ok: " comes the record written back as JSON, which shows what
// was read.
template <class T>
std::string read_outcome(nb::handle value) {
  auto read = python::convert::read_py<T>(value);
  if (!read) return read.error().message();
  return "ok: " + json::to_json_text(*read).value();
}

Registrar completion_hooks([](nb::module_& m) {
  // none() lets None reach the reader, so that its outcome for None can be tested too.
  m.def(
      "read_response", [](nb::handle v) { return read_outcome<llm::CompletionResponse>(v); }, nb::arg("value").none());
  m.def("read_tool_call", [](nb::handle v) { return read_outcome<llm::ToolCall>(v); }, nb::arg("value").none());
  // A CompletionResponse object as a finished call makes it; needs `travik` imported.
  m.def("make_response",
        [](const std::string& text) { return nb::cast(PyCompletionResponse{parse<llm::CompletionResponse>(text)}); });
  m.def("chunk_dict", [](const std::string& text) {
    ChunkInput input = parse<ChunkInput>(text);
    // The members are filled by position, so this order must follow StreamChunk's own. delta,
    // finish_reason and reasoning_delta share one type, so swapping them would still compile. The
    // lists are moved out and input is not read again.
    llm::StreamChunk chunk{input.delta,           std::move(input.tool_calls), input.finish_reason,
                           input.reasoning_delta, std::move(input.citations),  std::move(input.artifacts)};
    return python::types::stream_chunk_to_py_dict(chunk);
  });
  // Applies the same conversion as chunk_dict to the record inside an existing chunk object.
  m.def("chunk_object_dict", [](nb::handle chunk) {
    return python::types::stream_chunk_to_py_dict(python::bridge::arg_instance<PyStreamChunk>(chunk, "chunk").record);
  });
  m.def("request_dict", [](nb::handle request) {
    const auto& record = python::bridge::arg_instance<PyCompletionRequest>(request, "request").record;
    auto dict = python::types::completion_request_to_py_dict(record);
    // The conversion can fail, unlike the one for chunks; the failure is raised as a ValueError
    // and no partial dict is returned.
    if (!dict) throw nb::value_error(dict.error().display().c_str());
    return *dict;
  });
  m.def("request_json", [](nb::handle request) {
    const auto& record = python::bridge::arg_instance<PyCompletionRequest>(request, "request").record;
    auto text = json::to_json_text(record);
    if (!text) throw nb::value_error(text.error().display().c_str());
    return *text;
  });
  m.def("request_modalities", [](nb::handle request) {
    const auto& record = python::bridge::arg_instance<PyCompletionRequest>(request, "request").record;
    nb::dict dict;
    // Adds to a dict that starts empty, so the result holds just what this one step writes for the
    // request.
    python::types::serialize_modalities(dict, record.modalities);
    return dict;
  });
});

}  // namespace
}  // namespace travik::testing
