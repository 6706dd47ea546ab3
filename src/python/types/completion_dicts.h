#pragma once
// The plain dicts of completion requests and stream chunks that Python code receives: a Python-hosted
// provider gets its request as a dict, and a stream hands out every chunk as a dict (never as a StreamChunk
// object). Keys follow the records' field order. Interpreter lock held; Python failures raise.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/error.h"
#include "base/json/record_fwd.h"
#include "base/result.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::python::types {

// "messages", "tools", then each option only when set; 32-bit options widened (0.7 -> 0.699999988079071).
// Fails only where a media source of a message cannot be written.
[[nodiscard]] Result<nanobind::object, json::JsonError> completion_request_to_py_dict(
    const llm::CompletionRequest& request);

// Sets dict["modalities"]: None when absent, else a new list of str (an empty list stays empty).
void serialize_modalities(nanobind::dict dict, const std::optional<std::vector<std::string>>& modalities);

// A citation in dict form (stream chunks, CompletionResponse's dict-style access): "url", the optional texts
// and offsets only when set, "metadata" always; the record's own JSON form writes every key.
[[nodiscard]] const json::RecordSpec& citation_dict_spec();

// "delta" (when set), "tool_calls" (always: {"id", "name", "arguments"} dicts), "finish_reason" and
// "reasoning_delta" (when set), "citations" (always: "url", the optional texts and offsets when set,
// "metadata"), "artifacts" (always: "kind" first, then the variant's fields, absent texts as None). JSON
// values inside become plain Python values: no session-reference marker is resolved.
[[nodiscard]] nanobind::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk);

}  // namespace travik::python::types
