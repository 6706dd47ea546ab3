#pragma once
// The methods the decorator classes share, declared on their HandleClass over the native model they hold: a
// completion decorator's complete, stream, as_model and model_id, an embedding decorator's embed, model_id and
// dimensions, and the reprs naming the class.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"
#include "python/bridge/handle_class.h"
#include "python/providers/completion_model.h"
#include "python/providers/embedding_model.h"
#include "python/types/messages.h"

namespace travik::python::decorators {

using CompletionHandle = std::shared_ptr<llm::CompletionModel>;
using EmbeddingHandle = std::shared_ptr<llm::EmbeddingModel>;

template <class Cls>
void def_complete(Cls& cls, const char* doc) {
  cls.method(
      "complete",
      [](const CompletionHandle& model, nanobind::handle messages, nanobind::handle options) {
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
        return providers::complete_with_model(model, std::move(records), opts);
      },
      nanobind::arg("messages").none(), nanobind::arg("options").none() = nanobind::none(),
      nanobind::sig("def complete(self, messages, options=None)"), doc);
}

template <class Cls>
void def_stream(Cls& cls, const char* doc) {
  cls.method(
      "stream",
      [](const CompletionHandle& model, nanobind::handle messages, nanobind::handle on_chunk,
         nanobind::handle options) {
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
        return providers::stream_with_model(model, std::move(records), on_chunk, opts);
      },
      nanobind::arg("messages").none(), nanobind::arg("on_chunk").none() = nanobind::none(),
      nanobind::arg("options").none() = nanobind::none(),
      nanobind::sig("def stream(self, messages, on_chunk=None, options=None)"), doc);
}

template <class Cls>
void def_as_model(Cls& cls, const char* doc) {
  cls.method(
      "as_model", [](const CompletionHandle& model) { return providers::create_class_object(model); },
      nanobind::sig("def as_model(self)"), doc);
}

template <class Cls>
void def_model_id(Cls& cls, const char* doc) {
  cls.getter("model_id", [](const typename Cls::CoreType& model) { return model.model_id(); }, doc);
}

// `Name(model_id='...')`.
template <class Cls>
void def_completion_repr(Cls& cls, const char* name) {
  cls.repr(
      [name](const llm::CompletionModel& model) { return fmt::format("{}(model_id='{}')", name, model.model_id()); });
}

// embed, model_id, dimensions and `Name(model_id='...', dimensions=N)`.
template <class Cls>
void def_embedding_surface(Cls& cls, const char* name, const char* embed_doc) {
  cls.method(
      "embed",
      [](const EmbeddingHandle& model, nanobind::handle texts) {
        return providers::embed_with_model(model, providers::texts_arg(texts, "texts"));
      },
      nanobind::arg("texts").none(), nanobind::sig("def embed(self, texts)"), embed_doc);
  def_model_id(cls, "The model id reported by the underlying provider.");
  cls.getter(
      "dimensions", [](const llm::EmbeddingModel& model) { return model.dimensions(); }, "Output dimensionality.");
  cls.repr([name](const llm::EmbeddingModel& model) {
    return fmt::format("{}(model_id='{}', dimensions={})", name, model.model_id(), model.dimensions());
  });
}

}  // namespace travik::python::decorators
