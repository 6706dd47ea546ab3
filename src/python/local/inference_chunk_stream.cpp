// InferenceChunkStream: __anext__ over the engine stream shared by its pulls.
#include "python/local/inference_chunk_stream.h"

#include <memory>
#include <optional>
#include <utility>

#include "llm/shared_async_stream.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/local/engine_chunk_stream.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

namespace core_shells = travik::local::shells;

// Registers the Python iterator for streamed chunks and creates its instances. Registration has to
// come first: it fills this pointer, which is null until then, and defines the class that
// make_inference_chunk_stream casts to. Each chunk pulled afterwards is converted through the
// pointer.
ChunkToPy g_chunk_to_py = nullptr;

using Shared = llm::SharedAsyncStream<core_shells::MistralRsResult<core_shells::InferenceChunk>>;

struct PyInferenceChunkStream {
  std::shared_ptr<Shared> slot;
};

constexpr const char* kDoc =
    "Async iterator over the chunks the engine behind MistralRsProvider streams.\n\n"
    "Use it with ``async for``: it yields InferenceChunk items and ends with StopAsyncIteration once the\n"
    "engine stream is exhausted.";

}  // namespace

void register_inference_chunk_stream(nb::module_& m, ChunkToPy chunk_to_py) {
  g_chunk_to_py = chunk_to_py;
  bridge::HandleClass<&PyInferenceChunkStream::slot> cls(m, "InferenceChunkStream", kDoc);
  // The lambda reads the global for each chunk instead of capturing the argument, so registering
  // again with another converter also affects streams that already exist.
  define_chunk_iteration(
      cls, "MistralRsError", [](core_shells::InferenceChunk chunk) { return g_chunk_to_py(std::move(chunk)); },
      ChunkIterationDocs{"Return the stream itself.", "Await the next InferenceChunk."});
}

// Takes over the engine stream by move; the new object's pulls all share this one state.
nb::object make_inference_chunk_stream(core_shells::MistralRsEngineChunkStream stream) {
  return nb::cast(PyInferenceChunkStream{std::make_shared<Shared>(std::move(stream))});
}

}  // namespace travik::python::local
