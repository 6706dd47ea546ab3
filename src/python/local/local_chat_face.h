#pragma once
// The face the local chat engine classes share (MistralRsProvider, CandleLlmProvider): complete and stream
// over the engine's completion model, load, unload and is_loaded over its local model, model_id and the
// "Name(model_id='...')" repr. Every library error raises the engine's own class with the error's display text. Each
// class instantiates it with its own tag, so nanobind sees distinct types.

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

#include "llm/completion_model.h"
#include "llm/local_model.h"
#include "llm/stream_chunk.h"

namespace travik::python::local {

template <int Tag>
struct PyLocalChat {
  std::shared_ptr<llm::CompletionModel> model;  // serves complete and stream
  std::shared_ptr<llm::LocalModel> local;       // serves load, unload and is_loaded
  std::string model_id;
};

struct LocalChatTexts {
  const char* name;  // the class name, also in the repr
  // Raises the engine's own exception class with a library error's display text.
  void (*raise_error_text)(std::string_view text);
  const char* complete_doc;
  const char* stream_doc;
  const char* load_doc;
  const char* unload_doc;
  const char* is_loaded_doc;
  const char* model_id_doc;
};

// The dict a chunk becomes for a local engine's callback: exactly "delta", "finish_reason" and "tool_calls"
// (each call {"arguments", "id", "name"}).
nanobind::dict local_chunk_dict(const llm::StreamChunk& chunk);

namespace detail {
using RaiseText = void (*)(std::string_view text);
nanobind::object local_complete(std::shared_ptr<llm::CompletionModel> model, nanobind::handle messages,
                                nanobind::handle options, RaiseText raise_error_text);
nanobind::object local_stream(std::shared_ptr<llm::CompletionModel> model, nanobind::handle messages,
                              nanobind::handle on_chunk, nanobind::handle options, RaiseText raise_error_text);
nanobind::object local_load(std::shared_ptr<llm::LocalModel> local, RaiseText raise_error_text);
nanobind::object local_unload(std::shared_ptr<llm::LocalModel> local);
nanobind::object local_is_loaded(std::shared_ptr<llm::LocalModel> local);
}  // namespace detail

// Defines the methods after the class's own __init__; `self` checks use the bound type.
template <int Tag>
void define_local_chat_face(nanobind::class_<PyLocalChat<Tag>>& cls, const LocalChatTexts& texts);

}  // namespace travik::python::local

#include "python/local/local_chat_face_impl.h"
