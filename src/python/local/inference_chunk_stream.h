#pragma once
// InferenceChunkStream: the async iterator over the multimodal chat engine's own chunk stream. Pulls are
// served one at a time in arrival order; the first end or error empties the slot, and every later pull
// raises StopAsyncIteration "stream exhausted". Nothing in the module creates one (no such engine is built
// in); the test extension registers its own copy of the class with a producer, so this file is shared.

#include <nanobind/nanobind.h>

#include "local/shells/mistralrs_records.h"

namespace travik::python::local {

// How a chunk becomes its Python object (InferenceChunk); set by the registering module.
using ChunkToPy = nanobind::object (*)(travik::local::shells::InferenceChunk);

void register_inference_chunk_stream(nanobind::module_& m, ChunkToPy chunk_to_py);

// A new InferenceChunkStream over `stream`, of the class the module registered.
nanobind::object make_inference_chunk_stream(travik::local::shells::MistralRsEngineChunkStream stream);

}  // namespace travik::python::local
