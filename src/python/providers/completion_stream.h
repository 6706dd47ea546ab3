#pragma once
// The two modes of a streamed completion in Python: the CompletionStream async iterator, which opens the
// provider stream on its first step, and callback mode, which hands every chunk to a Python callable (an
// `async def` callable's coroutine is awaited on the caller's loop before the next chunk is handed on). Chunks
// reach Python as plain dicts. Interpreter lock held; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/stream_chunk.h"

namespace travik::python::providers {

// A new CompletionStream over `model` and `request`; nothing is sent until its first __anext__.
nanobind::object make_completion_stream(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request);

// What a class's callback mode hands out: the dict a chunk becomes, and how a stream's error text is raised
// (by default a RuntimeError).
struct CallbackShape {
  nanobind::dict (*chunk_to_dict)(const llm::StreamChunk& chunk) = nullptr;  // nullptr: the full chunk dict
  void (*raise_error_text)(std::string_view text) = nullptr;                 // nullptr: RuntimeError
  // True: an exception making a chunk's dict is raised as it is, not as a RuntimeError of its text.
  bool conversion_errors_unchanged = false;
};

// Starts the stream at once and returns the awaitable that resolves to None once every chunk was handed to
// `on_chunk`. Needs a running loop in this thread.
nanobind::object stream_into_callback(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request,
                                      nanobind::handle on_chunk, CallbackShape shape = {});

void register_completion_stream(nanobind::module_& m);

}  // namespace travik::python::providers
