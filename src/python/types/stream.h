#pragma once
// The Python objects of stream chunks and the two stream events (the plain dict form of a chunk handed to
// user code is in types/completion_dicts.h). Each holds its record by value; every conversion copies.

#include <optional>
#include <string>

#include "llm/stream_chunk.h"
#include "llm/usage.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyStreamChunk {
  llm::StreamChunk record;
};

// The two stream events have no core record: these are their records.
struct StreamChunkEvent {
  std::string delta;
  std::string model;
  std::optional<std::string> finish_reason;
};
struct StreamCompleteEvent {
  std::string full_text;
  std::string model;
  std::optional<llm::TokenUsage> usage;
};
struct PyStreamChunkEvent {
  StreamChunkEvent record;
};
struct PyStreamCompleteEvent {
  StreamCompleteEvent record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::StreamChunk> {
  using type = types::PyStreamChunk;
};

}  // namespace travik::python::bridge
