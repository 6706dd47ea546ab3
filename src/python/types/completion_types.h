#pragma once
// The Python objects of completion requests and responses, stream chunks and the two stream events, and the
// conversions the completion-model bindings use: a finished call becomes a CompletionResponse object, a
// streamed chunk a plain dict, and what Python code returns in place of a model is read back into a record.
// Each object holds its record by value; every conversion copies. Interpreter lock held throughout; failures
// raise (nb::python_error) unless a Result is returned.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "base/result.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::python::types {

struct PyCompletionResponse {
  llm::CompletionResponse record;
};
struct PyCompletionRequest {
  llm::CompletionRequest record;
};
struct PyStreamChunk {
  llm::StreamChunk record;
};
struct PyStreamChunkEvent {
  std::string delta;
  std::string model;
  std::optional<std::string> finish_reason;
};
struct PyStreamCompleteEvent {
  std::string full_text;
  std::string model;
  std::optional<llm::TokenUsage> usage;
};

// A new CompletionResponse object holding the response.
nanobind::object completion_response_to_py(llm::CompletionResponse response);
// The response held by a CompletionResponse object (or an instance of a subclass), or nullptr for any other
// object. Bridges test this first and read anything else with completion_response_from_py.
const llm::CompletionResponse* completion_response_of(nanobind::handle object);
// A response read from a dict, another Mapping or a dataclass instance; only "model" is required. The error
// text is the reader's (python/bridge/py_decoder.h); a CompletionResponse object is not a mapping and is
// refused like any other.
Result<llm::CompletionResponse, json::JsonError> completion_response_from_py(nanobind::handle value);

// The request as a plain dict, keys in field order, options only when set; 32-bit options widened
// (0.7 -> 0.699999988079071). Fails only where a media source cannot be written.
Result<nanobind::object, json::JsonError> completion_request_to_py_dict(const llm::CompletionRequest& request);
// Sets dict["modalities"]: None when absent, else a new list of str (an empty list stays empty).
void serialize_modalities(nanobind::dict dict, const std::optional<std::vector<std::string>>& modalities);

// The dict a stream hands to Python for one chunk: "delta" (when set), "tool_calls" (always),
// "finish_reason" and "reasoning_delta" (when set), "citations" and "artifacts" (always). JSON values
// inside become plain Python values; no marker is resolved.
nanobind::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk);

}  // namespace travik::python::types
