#pragma once
// The async iteration of a local engine's chunk stream class (a HandleClass over a SharedAsyncStream of the
// engine's results): __aiter__ returns the stream, __anext__ awaits the next chunk. The end raises
// StopAsyncIteration "stream exhausted", an error item the engine's family error; both end the stream.

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "python/bridge/errors.h"

namespace travik::python::local {

// The two methods' docstrings, where the class gives them.
struct ChunkIterationDocs {
  const char* aiter;
  const char* anext;
};

// `chunk_to_py(chunk)` makes a chunk's Python object; `error_class` names the family error.
template <class Cls, class ChunkToPy>
void define_chunk_iteration(Cls& cls, const char* error_class, ChunkToPy chunk_to_py,
                            std::optional<ChunkIterationDocs> docs = std::nullopt) {
  using Shared = typename Cls::CoreType;
  using Item = typename decltype(std::declval<Shared&>().pull())::value_type::value_type;
  auto pull = [](const std::shared_ptr<Shared>& slot) { return slot->pull(); };
  auto pulled_to_py = [error_class, chunk_to_py](std::optional<Item> item) -> nanobind::object {
    if (!item) bridge::raise_stop_async_iteration("stream exhausted");
    if (!*item) bridge::raise_family_error(error_class, item->error().display());
    return chunk_to_py(std::move(**item));
  };
  auto aiter = [&cls](const auto&... doc) {
    cls.def(
        "__aiter__",
        [](nanobind::handle self) {
          (void)Cls::of(self);
          return nanobind::borrow(self);
        },
        nanobind::sig("def __aiter__(self)"), doc...);
  };
  auto anext = [&](const auto&... doc) {
    cls.awaitable("__anext__", pull, pulled_to_py, nanobind::sig("def __anext__(self)"), doc...);
  };
  if (docs) {
    aiter(docs->aiter);
    anext(docs->anext);
  } else {
    aiter();
    anext();
  }
}

}  // namespace travik::python::local
