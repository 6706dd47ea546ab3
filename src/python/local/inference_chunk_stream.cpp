// InferenceChunkStream: the slot behind a fair async lock, and __anext__ over it.
#include "python/local/inference_chunk_stream.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/async_semaphore.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"

namespace nb = nanobind;

namespace travik::python::local {
namespace {

namespace core_shells = travik::local::shells;

ChunkToPy g_chunk_to_py = nullptr;

struct StreamSlot {
  runtime::AsyncSemaphore lock{1};                                // first come, first served
  std::optional<core_shells::MistralRsEngineChunkStream> stream;  // empty once ended or failed
};

struct PyInferenceChunkStream {
  std::shared_ptr<StreamSlot> slot;
};

struct Pulled {
  std::optional<core_shells::InferenceChunk> chunk;
  std::optional<core_shells::MistralRsError> error;  // neither: exhausted
};

asio::awaitable<Pulled> pull(std::shared_ptr<StreamSlot> slot) {
  auto permit = co_await slot->lock.acquire();
  if (!slot->stream) co_return Pulled{};
  // A pull cancelled while it waits for the item drops its place but leaves the stream in the slot.
  auto item = co_await slot->stream->next();
  if (!item) {
    slot->stream.reset();
    co_return Pulled{};
  }
  if (!*item) {
    slot->stream.reset();
    co_return Pulled{std::nullopt, std::move(item->error())};
  }
  co_return Pulled{std::move(**item), std::nullopt};
}

nb::object pulled_to_py(Pulled pulled) {
  if (pulled.error) bridge::raise_family_error("MistralRsError", pulled.error->display());
  if (!pulled.chunk) bridge::raise_stop_async_iteration("stream exhausted");
  return g_chunk_to_py(std::move(*pulled.chunk));
}

constexpr const char* kDoc =
    "Async iterator over the chunks the engine behind MistralRsProvider streams.\n\n"
    "Use it with ``async for``: it yields InferenceChunk items and ends with StopAsyncIteration once the\n"
    "engine stream is exhausted.";

}  // namespace

void register_inference_chunk_stream(nb::module_& m, ChunkToPy chunk_to_py) {
  g_chunk_to_py = chunk_to_py;
  bridge::HandleClass<&PyInferenceChunkStream::slot> cls(m, "InferenceChunkStream", kDoc);
  cls.def(
      "__aiter__",
      [](nb::handle self) {
        (void)decltype(cls)::of(self);
        return nb::borrow(self);
      },
      nb::sig("def __aiter__(self)"), "Return the stream itself.");
  cls.awaitable(
      "__anext__", [](const std::shared_ptr<StreamSlot>& slot) { return pull(slot); }, pulled_to_py,
      nb::sig("def __anext__(self)"), "Await the next InferenceChunk.");
}

nb::object make_inference_chunk_stream(core_shells::MistralRsEngineChunkStream stream) {
  auto slot = std::make_shared<StreamSlot>();
  slot->stream.emplace(std::move(stream));
  return nb::cast(PyInferenceChunkStream{std::move(slot)});
}

}  // namespace travik::python::local
