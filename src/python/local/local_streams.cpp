// Registers the module's InferenceChunkStream, whose chunks become InferenceChunk objects.
#include "python/families.h"
#include "python/local/inference_chunk_stream.h"
#include "python/local/inference_records.h"

namespace travik::python::local {

void register_local_streams(nanobind::module_& m) { register_inference_chunk_stream(m, inference_chunk_to_py); }

}  // namespace travik::python::local
