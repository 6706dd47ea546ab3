#pragma once
// The Python value classes that mirror the multimodal chat engine's records: its output records
// (InferenceUsage, InferenceToolCall, InferenceResult, InferenceChunk) and its chat inputs (ChatRole,
// InferenceImageSource, InferenceImage, ChatMessageInput). Each wrapper holds its record by value.

#include <nanobind/nanobind.h>

#include "local/shells/mistralrs_records.h"
#include "python/bridge/py_of.h"

namespace travik::python::local {

namespace core_shells = travik::local::shells;

struct PyInferenceUsage {
  core_shells::InferenceUsage record;
};
struct PyInferenceToolCall {
  core_shells::InferenceToolCall record;
};
struct PyInferenceResult {
  core_shells::InferenceResult record;
};
struct PyInferenceChunk {
  core_shells::InferenceChunk record;
};
struct PyChatRole {
  core_shells::ChatRole value;
};
struct PyInferenceImageSource {
  core_shells::InferenceImageSource record;
};
struct PyInferenceImage {
  core_shells::InferenceImage record;
};
struct PyChatMessageInput {
  core_shells::ChatMessageInput record;
};

// A new InferenceChunk object holding `chunk`.
nanobind::object inference_chunk_to_py(core_shells::InferenceChunk chunk);

}  // namespace travik::python::local

namespace travik::python::bridge {
template <>
struct PyOf<travik::local::shells::InferenceUsage> {
  using type = local::PyInferenceUsage;
};
template <>
struct PyOf<travik::local::shells::InferenceToolCall> {
  using type = local::PyInferenceToolCall;
};
template <>
struct PyOf<travik::local::shells::InferenceImageSource> {
  using type = local::PyInferenceImageSource;
};
template <>
struct PyOf<travik::local::shells::InferenceImage> {
  using type = local::PyInferenceImage;
};
}  // namespace travik::python::bridge
