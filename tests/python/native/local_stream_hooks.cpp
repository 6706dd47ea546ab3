// A producer for the multimodal engine's chunk stream, which no engine in the module creates. The stream object
// is of the module's own InferenceChunkStream class (both extensions share one type registry).
#include "testing_registry.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "local/shells/mistralrs_records.h"
#include "python/local/inference_chunk_stream.h"

namespace nb = nanobind;
namespace shells = travik::local::shells;

namespace {

const travik::testing::Registrar local_stream_registrar([](nb::module_& m) {
  // Items: (delta, finish_reason) pairs, then, when `error` is given, one engine error with that text.
  m.def(
      "inference_chunk_stream",
      [](std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> chunks,
         std::optional<std::string> error) {
        std::vector<shells::MistralRsResult<shells::InferenceChunk>> items;
        for (auto& [delta, finish] : chunks) {
          shells::InferenceChunk chunk;
          chunk.delta = std::move(delta);
          chunk.finish_reason = std::move(finish);
          items.emplace_back(std::move(chunk));
        }
        if (error) items.emplace_back(std::unexpected(shells::MistralRsError::inference(*error)));
        return travik::python::local::make_inference_chunk_stream(
            shells::MistralRsEngineChunkStream::from_items(std::move(items)));
      },
      nb::arg("chunks"), nb::arg("error") = nb::none());
});

}  // namespace
